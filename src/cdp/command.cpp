#include "cdp/command.h"

#include <vector>

#include "base/defer.h"
#include "base/notification.h"
#include "cdp/errors.h"

namespace pixtrand::cdp {

void BrowserLink::Expect(int64_t id, ReplyHook hook) {
  std::unique_lock lock(mu_);
  // A late hook is called at once, since Close has already emptied the table and would never reach
  // it. The lock is released first, so that the hook may use the link.
  if (closed_) {
    lock.unlock();
    hook(nullptr);
    return;
  }
  hooks_.emplace(id, std::move(hook));
}

void BrowserLink::Forget(int64_t id) {
  // Declared before the lock and so destroyed after it: what the hook captured is freed outside
  // the mutex.
  ReplyHook dropped;
  std::lock_guard lock(mu_);
  const auto it = hooks_.find(id);
  if (it == hooks_.end()) return;
  dropped = std::move(it->second);
  hooks_.erase(it);
}

void BrowserLink::Deliver(const std::shared_ptr<const CdpMessage>& reply) {
  ReplyHook hook;
  {
    std::lock_guard lock(mu_);
    const auto it = hooks_.find(reply->id);
    if (it == hooks_.end()) return;  // nobody waits for it (any more)
    // Taken out under the lock, so no hook runs twice. A Forget that comes later finds nothing and
    // does not wait for a hook already running.
    hook = std::move(it->second);
    hooks_.erase(it);
  }
  hook(reply);
}

void BrowserLink::Close() {
  queue_.Close();
  std::unordered_map<int64_t, ReplyHook> hooks;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    hooks.swap(hooks_);
  }
  for (auto& [id, hook] : hooks) hook(nullptr);
}

namespace {

base::Result<std::shared_ptr<CdpMessage>> envelope(int64_t id, std::string_view sessionId,
                                                   std::string_view method, ParamsRef params) {
  auto msg = std::make_shared<CdpMessage>();
  msg->id = id;
  msg->sessionId = std::string(sessionId);
  msg->method = std::string(method);
  if (!params.empty()) {
    std::string encoded;
    if (auto st = params.EncodeTo(encoded); !st) return std::unexpected(st.error());
    msg->params = json::RawMessage(std::move(encoded));
  }
  return msg;
}

base::Status queue(BrowserLink& link, const base::Context& ctx, std::shared_ptr<const CdpMessage> msg) {
  switch (link.Send(ctx, std::move(msg))) {
    case base::ChanStatus::kOk: return base::Ok();
    case base::ChanStatus::kDone: return std::unexpected(ctx.Err());
    case base::ChanStatus::kClosed: return std::unexpected(ErrChannelClosed);
  }
  return base::Ok();
}

}  // namespace

base::Status runCommand(BrowserLink& link, std::string_view sessionId, const base::Context& ctx,
                        std::string_view method, ParamsRef params, ResultRef result) {
  if (ctx.Done()) return std::unexpected(ctx.Err());
  const int64_t id = link.NextID();
  auto msg = envelope(id, sessionId, method, params);
  if (!msg) return std::unexpected(msg.error());

  // The slot holds the one reply, so delivering it never waits; a slot
  // closed without one means no reply will come.
  auto slot = std::make_shared<base::OneShot<std::shared_ptr<const CdpMessage>>>();
  link.Expect(id, [slot](std::shared_ptr<const CdpMessage> reply) {
    if (reply) {
      (void)slot->Set(std::move(reply));
    } else {
      slot->Close();
    }
  });
  base::Defer forget([&] { link.Forget(id); });
  if (auto st = queue(link, ctx, std::move(*msg)); !st) return st;

  auto got = slot->Wait(ctx);
  if (!got) {
    if (ctx.Done()) return std::unexpected(ctx.Err());
    return std::unexpected(ErrChannelClosed);
  }
  const CdpMessage& res = **got;
  if (res.error) return std::unexpected(res.error->ToError());
  if (!result.empty()) return result.DecodeFrom(res.result);
  return base::Ok();
}

base::Status sendCommand(BrowserLink& link, std::string_view sessionId, const base::Context& ctx,
                         std::string_view method, ParamsRef params, ReplyHook hook) {
  const int64_t id = link.NextID();
  auto msg = envelope(id, sessionId, method, params);
  if (!msg) return std::unexpected(msg.error());
  link.Expect(id, std::move(hook));
  auto st = queue(link, ctx, std::move(*msg));
  // If the link was closed, the hook has also been called with nullptr, in addition to the error
  // returned here.
  if (!st) link.Forget(id);
  return st;
}

}  // namespace pixtrand::cdp
