#include "cdp/command.h"

#include "base/defer.h"
#include "cdp/errors.h"

namespace pixtrand::cdp {

base::Status runCommand(BrowserLink& link, ListenerList& listeners, std::string_view sessionId,
                        const base::Context& ctx, std::string_view method, ParamsRef params,
                        ResultRef result) {
  const int64_t id = link.next.fetch_add(1) + 1;

  // The reply listener: delivers the reply with this number (never waits:
  // the queue holds one) and then ends its own scope, which drops it at the
  // next dispatch.
  base::CancelScope reply = base::WithCancel(ctx);
  auto replies = std::make_shared<base::Channel<std::shared_ptr<const CdpMessage>>>(1);
  const uint64_t listener =
      listeners.Add(reply.ctx, [id, replies, ctx, done = reply.cancel](const Incoming& in) {
        if (!in.reply || in.reply->id != id) return;
        if (!ctx.Done()) replies->TrySend(in.reply);
        done();
      });
  // On every way out the listener goes at once (not only at the next
  // dispatch): it holds the caller's scope, which may own this very list.
  base::Defer drop([&] {
    reply.cancel();
    listeners.Remove(listener);
  });

  auto msg = std::make_shared<CdpMessage>();
  msg->id = id;
  msg->sessionId = std::string(sessionId);
  msg->method = std::string(method);
  if (!params.empty()) {
    std::string encoded;
    if (auto st = params.EncodeTo(encoded); !st) return st;
    msg->params = json::RawMessage(std::move(encoded));
  }

  MainItem item;
  item.kind = MainItem::Kind::kCommand;
  item.msg = std::move(msg);
  switch (link.queue.Send(ctx, std::move(item))) {
    case base::ChanStatus::kOk: break;
    case base::ChanStatus::kDone: return std::unexpected(ctx.Err());
    case base::ChanStatus::kClosed: return std::unexpected(ErrChannelClosed);
  }

  base::ChanStatus status = base::ChanStatus::kOk;
  auto got = replies->Recv(ctx, &status);
  if (!got) {
    if (status == base::ChanStatus::kDone) return std::unexpected(ctx.Err());
    return std::unexpected(ErrChannelClosed);
  }
  const CdpMessage& res = **got;
  if (res.error) return std::unexpected(res.error->ToError());
  if (!result.empty()) return result.DecodeFrom(res.result);
  return base::Ok();
}

}  // namespace pixtrand::cdp
