#include "cdp/browser.h"

#include <unordered_map>

#include "base/defer.h"
#include "base/guard.h"
#include "base/log.h"
#include "base/text.h"
#include "cdp/errors.h"
#include "cdp/proto/target.h"
#include "cdp/target.h"

namespace pixtrand::cdp {

// The function is copied into the browser, so one option can serve several browsers. Options are
// applied before the tasks start, which is why logf_ needs no lock.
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
  logf_ = [](fmt::string_view format, fmt::format_args args) {
    base::log::Default().Info(FormatLog(format, args));
  };
}

base::Result<std::shared_ptr<Browser>> Browser::NewBrowser(const base::Context& ctx, std::string_view address,
                                                           const std::vector<BrowserOption>& options) {
  return Connect(ctx, ctx, address, options);
}

base::Result<std::shared_ptr<Browser>> Browser::Connect(const base::Context& dialScope,
                                                        const base::Context& life, std::string_view address,
                                                        const std::vector<BrowserOption>& options) {
  std::shared_ptr<Browser> b(new Browser());
  for (const auto& opt : options) {
    if (opt) opt(*b);
  }
  if (!b->errf_) {
    b->errf_ = [logf = b->logf_](fmt::string_view format, fmt::format_args args) {
      if (!logf) return;
      const std::string prefixed = "ERROR: " + std::string(format.data(), format.size());
      logf(prefixed, args);
    };
  }

  base::CancelScope dial = base::WithTimeout(dialScope, b->dialTimeout_);
  auto conn = DialContext(dial.ctx, address, {WithConnDebugf(b->dbgf_)});
  dial.cancel();
  if (!conn) {
    return std::unexpected(base::Error::WithCause(
        "could not dial " + base::Quote(address) + ": " + conn.error().Message(), conn.error()));
  }
  b->conn_ = std::move(*conn);

  b->main_ = base::WithCancelLinked(life, b->mainLink_);
  b->link_->alive = b->main_.ctx;
  // The end of the tasks' scope ends a read waiting in the reader task.
  b->closeOnEnd_.emplace(b->main_.ctx, [conn = b->conn_.get()] { (void)conn->Close(); });
  b->readerTask_ = std::jthread([raw = b.get()] {
    (void)base::Guard([raw] { raw->read(); },
                      [raw](std::string_view what) { raw->taskFailed("reader", what); });
  });
  b->writerTask_ = std::jthread([raw = b.get()] {
    (void)base::Guard([raw] { raw->write(); },
                      [raw](std::string_view what) { raw->taskFailed("writer", what); });
  });
  return b;
}

Browser::~Browser() {
  Stop();
  closeOnEnd_.reset();
  // Commands of surviving targets fail with "channel closed".
  link_->Close();
  lost_.cancel();
}

void Browser::Stop() {
  std::lock_guard lock(stopMu_);
  if (main_.cancel) main_.cancel();
  if (conn_) (void)conn_->Close();
  for (std::jthread* task : {&readerTask_, &writerTask_}) {
    if (task->joinable()) task->join();
  }
  // Nothing is dispatched any more.
  listeners_.Close();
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
  if (method == "Browser.close") return base::Fail("to close the browser gracefully, use cdp::Cancel");
  // An empty session id addresses the browser itself and not an attached page.
  return runCommand(*link_, "", ctx, method, params, result);
}

base::Result<std::shared_ptr<Target>> Browser::newExecutorForTarget(const base::Context& ctx,
                                                                    std::string_view targetId,
                                                                    std::string_view sessionId,
                                                                    std::vector<CancelableListener> pending) {
  if (targetId.empty()) return base::Fail("empty target ID");
  if (sessionId.empty()) return base::Fail("empty session ID");
  if (ctx.Done()) return std::unexpected(ctx.Err());
  auto target = std::make_shared<Target>(link_, std::string(targetId), std::string(sessionId), logf_, errf_);
  target->AddListeners(std::move(pending));
  std::lock_guard lock(sessionsMu_);
  auto& slot = sessions_[target->SessionID];
  if (!slot.expired()) Logf(errf_, "executor for {} already exists", base::Quote(target->SessionID));
  slot = target;
  return target;
}

// Returns an owning pointer, so the Target stays alive while the reader hands it a message after
// the lock is released.
std::shared_ptr<Target> Browser::sessionTarget(const std::string& sessionId) {
  std::lock_guard lock(sessionsMu_);
  const auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return nullptr;
  auto target = it->second.lock();
  if (!target) sessions_.erase(it);  // nobody holds it: no more messages
  return target;
}

// An exception escaped a task (the reader's listeners included): the
// connection ends, as if it were lost, and every command of it fails; the
// process goes on.
void Browser::taskFailed(std::string_view task, std::string_view what) {
  Logf(errf_, "unexpected failure in the connection's {} task: {}", task, what);
  main_.cancel();
}

// The writer task: the only writer of the transport.
void Browser::write() {
  const base::Context& ctx = main_.ctx;
  while (auto msg = link_->NextToWrite(ctx)) {
    if (auto st = conn_->Write(ctx, **msg); !st) Logf(errf_, "{}", st.error().Message());
  }
}

// The reader task: the only reader of the transport. LostConnection is
// raised on every way out.
void Browser::read() {
  base::Defer lost([this] {
    lost_.cancel();
    main_.cancel();
  });
  const base::Context& ctx = main_.ctx;
  while (!ctx.Done()) {
    auto msg = std::make_shared<CdpMessage>();
    if (auto st = conn_->Read(ctx, *msg); !st) {
      if (base::Is(st.error(), ErrJSONSyntax) || base::Is(st.error(), ErrMessageTooLarge)) {
        Logf(errf_, "{}", st.error().Message());
      }
      return;
    }
    handle(std::move(msg));
  }
}

// One incoming message, on the reader task.
void Browser::handle(std::shared_ptr<const CdpMessage> msg) {
  if (!msg->sessionId.empty() && (!msg->method.empty() || msg->id != 0)) {
    if (auto target = sessionTarget(msg->sessionId)) {
      target->handle(msg);
    } else if (msg->id != 0) {
      link_->Deliver(msg);  // a reply of a session the browser forgot: its command still gets it
    }
    return;
  }
  if (!msg->method.empty()) {
    auto ev = UnmarshalEvent(msg->method, msg->params);
    if (!ev) {
      Logf(errf_, "{}", ev.error().Message());
      return;
    }
    std::shared_ptr<Event> event = std::move(*ev);
    listeners_.Dispatch(Incoming{nullptr, event});
    if (const auto* detached = event->As<target::EventDetachedFromTarget>()) {
      std::lock_guard lock(sessionsMu_);
      if (sessions_.erase(detached->sessionId) == 0) {
        Logf(errf_, "executor for {} doesn't exist", base::Quote(detached->sessionId));
      }
    }
    return;
  }
  if (msg->id != 0) {
    listeners_.Dispatch(Incoming{msg, nullptr});
    link_->Deliver(msg);
    return;
  }
  Logf(errf_, "ignoring malformed incoming message (missing id or method): {}", DescribeMessage(*msg));
}

}  // namespace pixtrand::cdp
