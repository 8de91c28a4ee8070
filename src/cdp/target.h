// Target: one attached page (or worker) of the browser, reached through its
// session over the browser's connection.
//
// It sends commands of its session, receives the session's messages from
// the browser's main task (messageQueue), hands replies and events to its
// listeners, and keeps the page model: the frames, the current top-level
// frame `cur`, the execution context of each frame and, through the DOM
// mirror (cdp/dom.h), the document tree of the current frame.
//
// Tasks: run(scope) starts the intake task (replies and events to the
// listeners, page-model events on to the event queue) and the event task
// (page, runtime and DOM handlers). Both stop when that scope ends or when
// the browser's tasks stop; they hold a reference to the Target until then,
// but not that scope itself (nor the cdp::Context it carries, which owns
// the Target). stop() ends and joins them. When the intake task stops, the
// listeners are dropped (which ends reference cycles through listener
// scopes).
//
// Locks: frameMu guards frames, execContexts and cur; each frame record and
// each node has its own lock. Order: frameMu (released before the next),
// then a frame's lock, then node locks. Listeners are called on the intake
// task before the model is updated for the same event. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/channel.h"
#include "base/context.h"
#include "cdp/command.h"
#include "cdp/executor.h"
#include "cdp/listener.h"
#include "cdp/logf.h"
#include "cdp/proto/dom.h"
#include "cdp/proto/event.h"
#include "cdp/proto/page.h"
#include "cdp/proto/runtime.h"

namespace pixtrand::cdp {

class Target final : public Executor, public std::enable_shared_from_this<Target> {
 public:
  static constexpr size_t kMessageQueueCapacity = 1024;
  static constexpr size_t kEventQueueCapacity = 4096;

  Target(std::shared_ptr<BrowserLink> link, std::string targetId, std::string sessionId, LogFunc logf,
         LogFunc errf);
  ~Target() override;
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  const std::string SessionID;
  const std::string TargetID;

  // Runs a command of this session. "Target.closeTarget" is refused
  // without sending anything: a page is closed by ending its scope.
  base::Status Execute(const base::Context& ctx, std::string_view method, ParamsRef params,
                       ResultRef result) override;

  // Starts the intake and event tasks (once, and not after stop); they end
  // with ctx.
  void run(const base::Context& ctx);
  // Ends the tasks and waits for them. Not from a listener function.
  void stop();

  // Registers a listener (ListenTarget), or appends listeners registered
  // before the target existed.
  void AddListener(base::Context ctx, ListenerFunc fn) {
    (void)listeners_.Add(std::move(ctx), std::move(fn));
  }
  void AddListeners(std::vector<cancelableListener> pending) { listeners_.AddAll(std::move(pending)); }

  // The document refresh of the current frame: fetches the document with
  // "DOM.getDocument" and registers its tree in the frame's mirror.
  void documentUpdated(const base::Context& ctx);

  struct FrameState {
    std::shared_ptr<page::Frame> frame;
    std::shared_ptr<dom::Node> root;
    runtime::ExecutionContextID executionContextId = 0;
  };
  // The current frame, its document root and its execution context, when
  // all three are known.
  std::optional<FrameState> ensureFrame() const;

  // The page model, for the page actions.
  std::string CurrentFrameID() const;
  std::shared_ptr<page::Frame> FrameByID(const std::string& id) const;
  std::optional<runtime::ExecutionContextID> ExecutionContextFor(const std::string& frameId) const;
  // Records frame as the top-level frame and makes it current (re-attach).
  void SetCurrentFrame(std::shared_ptr<page::Frame> frame);

  bool IsWorker() const { return isWorker_.load(); }
  void SetIsWorker(bool worker) { isWorker_.store(worker); }

  // Where the browser's main task puts this session's messages.
  base::Channel<std::shared_ptr<const CdpMessage>>& messageQueue() { return messageQueue_; }

 private:
  void intake();
  void events();
  void pageEvent(Event& ev);
  void runtimeEvent(Event& ev);
  void domEvent(const base::Context& ctx, Event& ev);
  template <class Op>
  void frameOp(const std::string& frameId, Op op);

  std::shared_ptr<BrowserLink> link_;
  LogFunc logf_, errf_;
  std::atomic<bool> isWorker_{false};
  ListenerList listeners_;
  base::Channel<std::shared_ptr<const CdpMessage>> messageQueue_{kMessageQueueCapacity};
  base::Channel<std::shared_ptr<Event>> eventQueue_{kEventQueueCapacity};

  mutable std::shared_mutex frameMu_;
  std::unordered_map<std::string, std::shared_ptr<page::Frame>> frames_;
  std::unordered_map<std::string, runtime::ExecutionContextID> execContexts_;
  std::string cur_;

  std::mutex runMu_;  // guards starting the tasks once and joining them from stop()
  bool stopped_ = false;
  base::CancelScope run_;
  std::unique_ptr<base::DoneCallback> runLink_;
  std::optional<base::DoneCallback> stopWithBrowser_;
  std::jthread intakeTask_;
  std::jthread eventTask_;
};

}  // namespace pixtrand::cdp
