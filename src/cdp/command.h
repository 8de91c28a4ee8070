// The link between a Browser and its Targets: the command counter and the
// main task's queue, shared so that a Target can send commands without
// holding its Browser. Internal to the driver.
//
// Every input of the browser's main task goes through the one queue
// `queue`, in arrival order: commands to write (from any caller), messages
// for targets and detached sessions (from the reader task), targets to
// register (from newExecutorForTarget). One queue keeps the order between
// them: a session's messages that arrive after its "detached" event are
// dropped, never delivered. Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/context.h"
#include "cdp/executor.h"
#include "cdp/listener.h"
#include "cdp/message.h"

namespace pixtrand::cdp {

class Target;

// The hand-over of a new Target to the main task: the sender waits until
// the main task has registered it, or gives up (abandoned) when its scope
// ends first, in which case the main task does not register it.
struct TargetHandover {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  bool abandoned = false;
};

struct MainItem {
  enum class Kind { kCommand, kInbound, kNewTarget, kDetach };
  Kind kind = Kind::kCommand;
  std::shared_ptr<const CdpMessage> msg;     // kCommand, kInbound
  std::shared_ptr<Target> target;            // kNewTarget
  std::shared_ptr<TargetHandover> handover;  // kNewTarget
  std::string sessionId;                     // kDetach
};

struct BrowserLink {
  static constexpr size_t kQueueCapacity = 32;

  std::atomic<int64_t> next{0};  // the last command number handed out
  base::Context alive;           // the browser tasks' scope; set before any Target exists
  base::Channel<MainItem> queue{kQueueCapacity};
};

// The command algorithm shared by Browser and Target: takes the next
// number, registers the reply listener on listeners, queues the envelope
// (with sessionId when not empty) and waits for the reply.
base::Status runCommand(BrowserLink& link, ListenerList& listeners, std::string_view sessionId,
                        const base::Context& ctx, std::string_view method, ParamsRef params,
                        ResultRef result);

}  // namespace pixtrand::cdp
