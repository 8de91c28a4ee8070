#include "cdp/browser.h"

#include <unordered_map>

#include "base/defer.h"
#include "base/log.h"
#include "base/text.h"
#include "cdp/errors.h"
#include "cdp/proto/target.h"
#include "cdp/target.h"

namespace pixtrand::cdp {

BrowserOption WithBrowserLogf(LogFunc f) {
  return [f = std::move(f)](Browser& b) { b.logf_ = f; };
}

BrowserOption WithBrowserErrorf(LogFunc f) {
  return [f = std::move(f)](Browser& b) { b.errf_ = f; };
}

BrowserOption WithBrowserDebugf(LogFunc f) {
  return [f = std::move(f)](Browser& b) { b.dbgf_ = f; };
}

Browser::Browser()
    : link_(std::make_shared<BrowserLink>()), lost_(base::WithCancel(base::Context::Background())) {
  logf_ = [](std::string_view format, LogArgs args) {
    const std::string text = Sprintf(format, args);
    base::log::Default().Info(text);
  };
}

base::Result<std::shared_ptr<Browser>> Browser::NewBrowser(const base::Context& ctx, std::string_view address,
                                                           const std::vector<BrowserOption>& options) {
  std::shared_ptr<Browser> b(new Browser());
  for (const auto& opt : options) {
    if (opt) opt(*b);
  }
  if (!b->errf_) {
    b->errf_ = [logf = b->logf_](std::string_view format, LogArgs args) {
      if (!logf) return;
      const std::string prefixed = "ERROR: " + std::string(format);
      logf(prefixed, args);
    };
  }

  base::CancelScope dial = base::WithTimeout(ctx, b->dialTimeout_);
  auto conn = DialContext(dial.ctx, address, {WithConnDebugf(b->dbgf_)});
  dial.cancel();
  if (!conn) {
    return std::unexpected(base::Error::WithCause(
        "could not dial " + base::Quote(address) + ": " + conn.error().Message(), conn.error()));
  }
  b->conn_ = std::move(*conn);

  b->main_ = base::WithCancelLinked(ctx, b->mainLink_);
  b->link_->alive = b->main_.ctx;
  // The main task keeps the Browser alive until it stops.
  b->mainTask_ = std::jthread([self = b] { self->run(); });
  return b;
}

Browser::~Browser() {
  if (main_.cancel) main_.cancel();
  link_->queue.Close();  // commands of surviving targets fail with "channel closed"
  // Targets waiting in the queue would own the queue through their link.
  while (link_->queue.TryRecv()) {
  }
  // The main task holds a reference until it stops, so the destructor runs
  // either on another thread after the main task has stopped, or on the
  // main task's thread as the very last thing it does (then it cannot join
  // itself and lets the finished thread end on its own).
  if (mainTask_.joinable()) {
    if (mainTask_.get_id() == std::this_thread::get_id()) {
      mainTask_.detach();
    } else {
      mainTask_.join();
    }
  }
  lost_.cancel();
}

void Browser::stop() {
  main_.cancel();
  std::lock_guard lock(stopMu_);
  if (mainTask_.joinable() && mainTask_.get_id() != std::this_thread::get_id()) mainTask_.join();
}

std::string Browser::UserDataDir() const {
  std::lock_guard lock(mu_);
  return userDataDir_;
}

void Browser::SetUserDataDir(std::string dir) {
  std::lock_guard lock(mu_);
  userDataDir_ = std::move(dir);
}

base::Status Browser::Execute(const base::Context& ctx, std::string_view method, ParamsRef params,
                              ResultRef result) {
  if (method == "Browser.close") return base::Fail("to close the browser gracefully, use cdp.Cancel");
  return runCommand(*link_, listeners_, "", ctx, method, params, result);
}

base::Result<std::shared_ptr<Target>> Browser::newExecutorForTarget(const base::Context& ctx,
                                                                    std::string_view targetId,
                                                                    std::string_view sessionId) {
  if (targetId.empty()) return base::Fail("empty target ID");
  if (sessionId.empty()) return base::Fail("empty session ID");
  auto target = std::make_shared<Target>(link_, std::string(targetId), std::string(sessionId), logf_, errf_);
  auto handover = std::make_shared<TargetHandover>();
  MainItem item;
  item.kind = MainItem::Kind::kNewTarget;
  item.target = target;
  item.handover = handover;
  switch (link_->queue.Send(ctx, std::move(item))) {
    case base::ChanStatus::kOk: break;
    case base::ChanStatus::kDone: return std::unexpected(ctx.Err());
    case base::ChanStatus::kClosed: return std::unexpected(ErrChannelClosed);
  }
  std::unique_lock lock(handover->mu);
  handover->cv.wait(lock, ctx.StopToken(), [&] { return handover->done; });
  if (!handover->done) {
    handover->abandoned = true;
    return std::unexpected(ctx.Err());
  }
  return target;
}

// The main task: the only writer of the transport and the only user of the
// session table.
void Browser::run() {
  readerTask_ = std::jthread([this] { read(); });
  {
    // Targets are owned by their users; one nobody holds gets no more messages.
    std::unordered_map<std::string, std::weak_ptr<Target>> pages;
    pages.reserve(32);
    const base::Context& ctx = main_.ctx;
    while (auto item = link_->queue.Recv(ctx)) {
      switch (item->kind) {
        case MainItem::Kind::kCommand:
          if (auto st = conn_->Write(ctx, *item->msg); !st) Logf(errf_, "%s", {st.error()});
          break;
        case MainItem::Kind::kNewTarget: {
          std::lock_guard lock(item->handover->mu);
          if (item->handover->abandoned) break;
          const std::string& sid = item->target->SessionID;
          if (const auto it = pages.find(sid); it != pages.end() && !it->second.expired())
            Logf(errf_, "executor for %q already exists", {sid});
          pages[sid] = item->target;
          item->handover->done = true;
          item->handover->cv.notify_all();
          break;
        }
        case MainItem::Kind::kDetach:
          if (pages.erase(item->sessionId) == 0) {
            Logf(errf_, "executor for %q doesn't exist", {item->sessionId});
          }
          break;
        case MainItem::Kind::kInbound: {
          const auto it = pages.find(item->msg->sessionId);
          if (it == pages.end()) break;  // unknown session: dropped silently
          const std::shared_ptr<Target> target = it->second.lock();
          if (!target) {
            pages.erase(it);
            break;
          }
          // Waits while the target's queue is full; serves nothing else meanwhile.
          if (target->messageQueue().Send(ctx, item->msg) != base::ChanStatus::kOk) goto stop;
          break;
        }
      }
    }
  stop:;
  }
  (void)conn_->Close();  // also ends a read waiting in the reader task
  readerTask_.join();
  // Nothing is dispatched any more: drop the listeners, and with them any
  // scope they hold that owns this Browser.
  listeners_.Close();
}

// The reader task: the only reader of the transport. LostConnection is
// raised on every way out.
void Browser::read() {
  base::Defer lost([this] {
    lost_.cancel();
    main_.cancel();
  });
  const base::Context& ctx = main_.ctx;
  for (;;) {
    auto msg = std::make_shared<CdpMessage>();
    if (auto st = conn_->Read(ctx, *msg); !st) {
      if (base::Is(st.error(), ErrJSONSyntax)) Logf(errf_, "%s", {st.error()});
      return;
    }
    if (!msg->sessionId.empty() && (!msg->method.empty() || msg->id != 0)) {
      MainItem item;
      item.kind = MainItem::Kind::kInbound;
      item.msg = std::move(msg);
      if (link_->queue.Send(ctx, std::move(item)) != base::ChanStatus::kOk) return;
      continue;
    }
    if (!msg->method.empty()) {
      auto ev = UnmarshalEvent(msg->method, msg->params);
      if (!ev) {
        Logf(errf_, "%s", {ev.error()});
        continue;
      }
      std::shared_ptr<Event> event = std::move(*ev);
      listeners_.Dispatch(Incoming{nullptr, event});
      if (const auto* detached = event->As<target::EventDetachedFromTarget>()) {
        MainItem item;
        item.kind = MainItem::Kind::kDetach;
        item.sessionId = detached->sessionId;
        if (link_->queue.Send(ctx, std::move(item)) != base::ChanStatus::kOk) return;
      }
      continue;
    }
    if (msg->id != 0) {
      listeners_.Dispatch(Incoming{std::move(msg), nullptr});
      continue;
    }
    Logf(errf_, "ignoring malformed incoming message (missing id or method): %#v", {DescribeMessage(*msg)});
  }
}

}  // namespace pixtrand::cdp
