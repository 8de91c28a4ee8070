// The link between a Browser and its Targets: the command counter, the
// writer task's queue and the table of commands waiting for their reply,
// shared so that a Target can send commands without holding its Browser.
// Internal to the driver.
//
// Replies never wait behind events: the browser's reader task hands each
// reply to the waiting command at once (deliver), through a slot that holds
// it; nothing on the way back can be full. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/channel.h"
#include "base/context.h"
#include "cdp/executor.h"
#include "cdp/message.h"

namespace pixtrand::cdp {

// What becomes of a reply: called on the reader task, once, with the
// reply; it must return quickly.
using ReplyHook = std::function<void(std::shared_ptr<const CdpMessage>)>;

class BrowserLink {
 public:
  // Commands queued for the writer task beyond this make their senders wait.
  static constexpr size_t kQueueCapacity = 32;

  // The next command number (the first is 1).
  int64_t NextID() { return next_.fetch_add(1) + 1; }

  // Queues a command for the writer task. kDone when ctx ends first,
  // kClosed once the browser is gone.
  base::ChanStatus Send(const base::Context& ctx, std::shared_ptr<const CdpMessage> msg) {
    return queue_.Send(ctx, std::move(msg));
  }
  // The next command to write; nullopt once ctx ended or the link closed.
  std::optional<std::shared_ptr<const CdpMessage>> NextToWrite(const base::Context& ctx) {
    return queue_.Recv(ctx);
  }

  // Registers what becomes of the reply to command id.
  void Expect(int64_t id, ReplyHook hook);
  // Forgets command id (its sender stopped waiting).
  void Forget(int64_t id);
  // Runs the hook of the reply's command, if any is registered.
  void Deliver(const std::shared_ptr<const CdpMessage>& reply);
  // Refuses further commands and drops every registered hook; those that
  // wait for a reply then fail with "channel closed".
  void Close();

  // The browser tasks' scope; set before any Target exists.
  base::Context alive;

 private:
  std::atomic<int64_t> next_{0};
  base::Channel<std::shared_ptr<const CdpMessage>> queue_{kQueueCapacity};
  std::mutex mu_;  // guards hooks_ and closed_
  std::unordered_map<int64_t, ReplyHook> hooks_;
  bool closed_ = false;
};

// The command algorithm shared by Browser and Target: takes the next
// number, expects its reply, queues the envelope (with sessionId when not
// empty) and waits for the reply or the end of ctx.
base::Status runCommand(BrowserLink& link, std::string_view sessionId, const base::Context& ctx,
                        std::string_view method, ParamsRef params, ResultRef result);

// Sends a command whose reply goes to hook (on the reader task) instead of
// a waiting caller. Waits only while the writer's queue is full, at most as
// long as ctx.
base::Status sendCommand(BrowserLink& link, std::string_view sessionId, const base::Context& ctx,
                         std::string_view method, ParamsRef params, ReplyHook hook);

}  // namespace pixtrand::cdp
