// Target: one attached page (or worker) of the browser, reached through its
// session over the browser's connection.
//
// It sends commands of its session, receives the session's messages from
// the browser's reader task (handle), hands replies and events to its
// listeners, and keeps the page model: the frames, the current top-level
// frame `cur`, the execution context of each frame and, through the DOM
// mirror (cdp/dom.h), the document tree of the current frame.
//
// A Target runs no task of its own: the browser's reader task runs the
// listeners and the page, runtime and DOM handlers for each message as it
// arrives, in arrival order, listeners first. The document refresh that
// "DOM.documentUpdated" asks for sends "DOM.getDocument" and applies the
// reply when it arrives, on the reader task too; nothing waits for it, and
// no lock is held across it. Handling starts when the target is registered
// and ends when the scope given to run() ends or Stop() is called (the
// owner's end operation); Stop() also drops the listeners.
//
// Locks: frameMu guards frames, execContexts and cur; each frame record and
// each node has its own lock. Order: frameMu (released before the next),
// then a frame's lock, then node locks. Locks are held only while the model
// is read or changed, never across a round trip to the browser.
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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

  // Bounds the handling of this session's messages by ctx (once, and not
  // after stop).
  void run(const base::Context& ctx);
  // Ends the handling and drops the listeners. Not from a listener function.
  void Stop();

  // Registers a listener (ListenTarget), or appends listeners registered
  // before the target existed.
  void AddListener(const base::Context& ctx, ListenerFunc fn) { listeners_.Add(ctx, std::move(fn)); }
  void AddListeners(std::vector<CancelableListener> pending) { listeners_.AddAll(std::move(pending)); }

  // The document refresh of the current frame: empties the frame's mirror,
  // sends "DOM.getDocument" and registers the returned tree when the reply
  // comes. Waits until then, at most as long as ctx; the reader task's own
  // refresh (on "DOM.documentUpdated") does not wait.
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
  // Records frame as the top-level frame and makes it current (re-attach).
  void SetCurrentFrame(std::shared_ptr<page::Frame> frame);

  bool IsWorker() const { return isWorker_.load(); }
  void SetIsWorker(bool worker) { isWorker_.store(worker); }

  // One message of this session, on the browser's reader task.
  void handle(const std::shared_ptr<const CdpMessage>& msg);

 private:
  friend struct TargetTestPeer;
  std::shared_ptr<page::Frame> frameByID(const std::string& id) const;
  std::optional<runtime::ExecutionContextID> executionContextFor(const std::string& frameId) const;
  bool handling() const;
  void pageEvent(Event& ev);
  void runtimeEvent(Event& ev);
  void domEvent(Event& ev);
  // Starts a refresh of the current frame's document (false when none
  // could be started); done, when given, is called once the refresh is over
  // (on the reader task, or when the connection goes).
  bool refresh(const base::Context& ctx, std::function<void()> done);
  // What bounds the handling: run's scope, else the browser's.
  base::Context handlingScope() const;
  template <class Op>
  void frameOp(const std::string& frameId, Op op);

  std::shared_ptr<BrowserLink> link_;
  LogFunc logf_, errf_;
  std::atomic<bool> isWorker_{false};
  ListenerList listeners_;

  mutable std::shared_mutex frameMu_;
  std::unordered_map<std::string, std::shared_ptr<page::Frame>> frames_;
  std::unordered_map<std::string, runtime::ExecutionContextID> execContexts_;
  std::string cur_;

  mutable std::mutex runMu_;  // guards run_ and stopped_
  bool stopped_ = false;
  base::CancelScope run_;
  std::unique_ptr<base::DoneCallback> runLink_;
};

}  // namespace pixtrand::cdp
