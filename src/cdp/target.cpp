/*
 * Turns the message stream of one browser session into a page model and sends that session's
 * commands. handle() is the entry point: a reply goes back to the command that awaits it, and a
 * decoded event goes to the handler of its domain, which updates frames_, execContexts_, cur_ or
 * the node tree of a frame. A "DOM.getDocument" round trip started by refresh() empties and
 * refills that tree, and ensureFrame() combines the parts into a snapshot for queries. Since
 * messages are handled in arrival order, each handler can rely on the effects of the ones before
 * it.
 */
#include "cdp/target.h"

#include <array>
#include <mutex>

#include "base/defer.h"
#include "base/notification.h"
#include "base/text.h"
#include "cdp/dom.h"
#include "cdp/errors.h"

namespace pixtrand::cdp {
namespace {

// "Page.frameAttached" gives "Page". Without a dot, find() returns npos and the whole name comes
// back.
std::string_view domainOf(std::string_view method) { return method.substr(0, method.find('.')); }

// Page events the page model receives and does not act on.
constexpr std::array<std::string_view, 19> kIgnoredPageEvents = {
    page::EventDomContentEventFired::kMethod,
    page::EventFileChooserOpened::kMethod,
    page::EventCompilationCacheProduced::kMethod,
    page::EventFrameRequestedNavigation::kMethod,
    page::EventFrameStartedNavigating::kMethod,
    page::EventFrameSubtreeWillBeDetached::kMethod,
    page::EventFrameResized::kMethod,
    page::EventDocumentOpened::kMethod,
    page::EventInterstitialShown::kMethod,
    page::EventInterstitialHidden::kMethod,
    page::EventJavascriptDialogOpening::kMethod,
    page::EventJavascriptDialogClosed::kMethod,
    page::EventLifecycleEvent::kMethod,
    page::EventLoadEventFired::kMethod,
    page::EventNavigatedWithinDocument::kMethod,
    page::EventScreencastFrame::kMethod,
    page::EventScreencastVisibilityChanged::kMethod,
    page::EventBackForwardCacheNotUsed::kMethod,
    page::EventWindowOpen::kMethod,
};

// The frameId member of an execution context's auxData, matched without
// regard to case. "" when there is none.
base::Result<std::string> auxDataFrameID(const json::RawMessage& aux) {
  json::Reader r(aux.text());
  std::string frameId;
  // A JSON null counts as "no frameId" and gives "", not an error.
  if (r.Peek() == 'n') {
    if (!r.ReadNull() || !r.Finish()) return std::unexpected(r.err());
    return frameId;
  }
  if (!r.BeginObject()) return std::unexpected(r.err());
  std::string_view key;
  while (r.NextMember(key)) {
    // When several members match, the last string read wins; a null leaves the earlier value as it
    // is.
    if (base::EqualFoldASCII(key, "frameId")) {
      if (r.Peek() == 'n') {
        r.ReadNull();
      } else {
        r.ReadString(frameId);
      }
    } else {
      // A member that is not wanted still has to be consumed, or the reader would not stand at the
      // next key.
      r.Skip();
    }
  }
  // The loop ignores the results of its reads, so this is where a bad value such as {"frameId":5}
  // becomes an error.
  if (!r.Finish()) return std::unexpected(r.err());
  return frameId;
}

}  // namespace

// cur_ copies the member TargetID, which is declared earlier and so already set; the parameter
// targetId has been moved from by then. Until a top-level frame navigates, the target's own id
// stands as the current frame id.
Target::Target(std::shared_ptr<BrowserLink> link, std::string targetId, std::string sessionId, LogFunc logf,
               LogFunc errf)
    : SessionID(std::move(sessionId)),
      TargetID(std::move(targetId)),
      link_(std::move(link)),
      logf_(std::move(logf)),
      errf_(std::move(errf)),
      cur_(TargetID) {}

Target::~Target() = default;

base::Status Target::Execute(const base::Context& ctx, std::string_view method, ParamsRef params,
                             ResultRef result) {
  if (method == "Target.closeTarget") {
    return base::Fail("to close the target, cancel its context or use cdp::Cancel");
  }
  return runCommand(*link_, SessionID, ctx, method, params, result);
}

// The first call wins: a filled run_.cancel marks the scope as set, and a later call leaves it
// alone.
void Target::run(const base::Context& ctx) {
  std::lock_guard lock(runMu_);
  if (run_.cancel || stopped_) return;
  run_ = base::WithCancelLinked(ctx, runLink_);
}

// stopped_ is set even when run() was never called, so a run() that comes late cannot start a
// scope. The listeners are closed after runMu_ is released.
void Target::Stop() {
  {
    std::lock_guard lock(runMu_);
    stopped_ = true;
    if (run_.cancel) run_.cancel();
  }
  listeners_.Close();
}

bool Target::handling() const {
  std::lock_guard lock(runMu_);
  return !stopped_ && !run_.ctx.Done() && !link_->alive.Done();
}

// One message of this session, in arrival order: listeners first, then the
// reply's command or the page model.
void Target::handle(const std::shared_ptr<const CdpMessage>& msg) {
  // A non-zero id marks a reply. Once handling has ended the listeners no longer see it, but it is
  // still delivered, because a command or a refresh may be waiting for it.
  if (msg->id != 0) {
    if (handling()) listeners_.Dispatch(Incoming{msg, nullptr});
    link_->Deliver(msg);
    return;
  }
  if (!handling()) return;
  // An event that cannot be decoded reaches neither the listeners nor the model. An unknown event
  // is dropped quietly, any other failure is logged.
  auto ev = UnmarshalEvent(msg->method, msg->params);
  if (!ev) {
    if (!base::Is(ev.error(), ErrUnknownEvent))
      Logf(errf_, "could not unmarshal event: {}", ev.error().Message());
    return;
  }
  std::shared_ptr<Event> event = std::move(*ev);
  listeners_.Dispatch(Incoming{nullptr, event});
  const std::string_view domain = domainOf(event->Method());
  if (domain == "Page") {
    pageEvent(*event);
  } else if (domain == "Runtime") {
    runtimeEvent(*event);
  } else if (domain == "DOM") {
    domEvent(*event);
  }
}

// Runs op on the record of frameId under that frame's lock. An unknown id gets a bare record
// first, so an event that precedes the frame's navigation is not lost. The copied pointer keeps
// the record alive if the map entry is replaced between the two locks.
template <class Op>
void Target::frameOp(const std::string& frameId, Op op) {
  std::shared_ptr<page::Frame> frame;
  {
    std::unique_lock lock(frameMu_);
    auto& slot = frames_[frameId];
    if (!slot) {
      slot = std::make_shared<page::Frame>();
      slot->id = frameId;
    }
    frame = slot;
  }
  std::unique_lock lock(frame->mu);
  op(*frame);
}

void Target::pageEvent(Event& ev) {
  if (auto* e = ev.As<page::EventFrameNavigated>()) {
    if (!e->frame) return;
    std::unique_lock lock(frameMu_);
    // The event's own frame object replaces the old record, so flags and nodes gathered on the old
    // one do not carry over. A frame with a parent leaves cur_ unchanged.
    frames_[e->frame->id] = e->frame;
    if (e->frame->parentId.empty()) cur_ = e->frame->id;
    return;
  }
  if (auto* e = ev.As<page::EventFrameAttached>()) {
    frameOp(e->frameId, [&](page::Frame& f) {
      f.parentId = e->parentFrameId;
      f.State |= page::kFrameAttached;
    });
    return;
  }
  // A detached frame stays in frames_; it loses its parent and its attached bit, while a loading
  // bit would remain.
  if (auto* e = ev.As<page::EventFrameDetached>()) {
    frameOp(e->frameId, [](page::Frame& f) {
      f.parentId.clear();
      f.State &= static_cast<uint16_t>(~page::kFrameAttached);
    });
    return;
  }
  if (auto* e = ev.As<page::EventFrameStartedLoading>()) {
    frameOp(e->frameId, [](page::Frame& f) { f.State |= page::kFrameLoading; });
    return;
  }
  if (auto* e = ev.As<page::EventFrameStoppedLoading>()) {
    frameOp(e->frameId, [](page::Frame& f) { f.State &= static_cast<uint16_t>(~page::kFrameLoading); });
    return;
  }
  // Events named in the list end here; what is left is logged, so a page event without a handler
  // gets noticed.
  for (const auto method : kIgnoredPageEvents) {
    if (ev.Method() == method) return;
  }
  Logf(errf_, "unhandled page event {}", ev.TypeName());
}

void Target::runtimeEvent(Event& ev) {
  if (auto* e = ev.As<runtime::EventExecutionContextCreated>()) {
    const json::RawMessage& aux = e->context.auxData;
    if (aux.empty()) return;
    auto frameId = auxDataFrameID(aux);
    if (!frameId) {
      Logf(errf_, "could not decode executionContextCreated auxData {}: {}", base::Quote(aux.text()),
           frameId.error().Message());
      return;
    }
    if (frameId->empty()) return;
    std::unique_lock lock(frameMu_);
    // The newest context of a frame wins: after contexts 1 and 2 for "F", the map holds 2.
    execContexts_[*frameId] = e->context.id;
    return;
  }
  if (auto* e = ev.As<runtime::EventExecutionContextDestroyed>()) {
    std::unique_lock lock(frameMu_);
    // The event carries just the context id, so entries are matched by value. If 2 has already
    // replaced 1, destroying 1 erases nothing.
    std::erase_if(execContexts_, [&](const auto& kv) { return kv.second == e->executionContextId; });
    return;
  }
  if (ev.As<runtime::EventExecutionContextsCleared>()) {
    std::unique_lock lock(frameMu_);
    execContexts_.clear();
  }
}

bool Target::refresh(const base::Context& ctx, std::function<void()> done) {
  std::shared_ptr<page::Frame> frame;
  {
    std::shared_lock lock(frameMu_);
    const auto it = frames_.find(cur_);
    if (it != frames_.end()) frame = it->second;
  }
  if (!frame) {
    Logf(errf_, "received DOM.documentUpdated when there's no top-level frame");
    return false;
  }
  // Until the reply comes the frame has no document, so queries wait.
  {
    std::unique_lock lock(frame->mu);
    frame->Nodes.clear();
    frame->Root = nullptr;
  }
  // The reply is applied on the reader task, in its place among the
  // session's messages: the DOM events after it refer to the new tree.
  std::weak_ptr<Target> weak = weak_from_this();
  // The weak pointer keeps a pending reply from prolonging the target's life. The frame is held
  // strongly, so the reply fills the record that was emptied above even if cur_ has moved on.
  auto hook = [weak, frame, done = std::move(done)](std::shared_ptr<const CdpMessage> reply) {
    // Runs done on every way out, the early return included, so a waiter is released when no reply
    // comes. Being declared first, it fires last, after the tree is in place and the lock is
    // released.
    base::Defer told([&] {
      if (done) done();
    });
    auto self = weak.lock();
    if (!self || !reply) return;  // the connection or the target went first
    dom::GetDocumentReturns doc;
    base::Status st =
        reply->error ? std::unexpected(reply->error->ToError())
                     : json::Unmarshal(reply->result.empty() ? json::RawMessage("{}") : reply->result, doc);
    {
      std::unique_lock lock(frame->mu);
      // Cleared a second time because an overlapping refresh of the same frame may have filled the
      // map since. On failure Root stays null and the map empty.
      frame->Nodes.clear();
      frame->Root = st ? doc.root : nullptr;
      if (frame->Root) walk(frame->Nodes, frame->Root);
    }
    if (!st)
      Logf(self->errf_, "could not retrieve document root for {}: {}", frame->id, st.error().Message());
  };
  if (auto st = sendCommand(*link_, SessionID, ctx, dom::GetDocumentParams::kMethod,
                            ParamsRef(dom::GetDocumentParams{}), std::move(hook));
      !st) {
    // A scope that was cancelled stops the refresh silently.
    if (!base::Is(st.error(), base::Canceled)) {
      Logf(errf_, "could not retrieve document root for {}: {}", frame->id, st.error().Message());
    }
    return false;
  }
  return true;
}

// The notification is shared because Wait() can end with ctx while the hook is still pending and
// will notify later. When refresh() returns false there is nothing to wait for.
void Target::documentUpdated(const base::Context& ctx) {
  auto applied = std::make_shared<base::Notification>();
  if (refresh(ctx, [applied] { applied->Notify(); })) (void)applied->Wait(ctx);
}

base::Context Target::handlingScope() const {
  std::lock_guard lock(runMu_);
  return run_.cancel ? run_.ctx : link_->alive;
}

// frameMu_ is released before the frame's lock is taken. The result is a snapshot: its pointers
// stay valid, but a later refresh can give the frame another root.
std::optional<Target::FrameState> Target::ensureFrame() const {
  FrameState out;
  {
    std::shared_lock lock(frameMu_);
    const auto it = frames_.find(cur_);
    if (it != frames_.end()) out.frame = it->second;
    const auto ec = execContexts_.find(cur_);
    if (ec != execContexts_.end()) out.executionContextId = ec->second;
  }
  // Context id 0 is the default of FrameState and means that none was found.
  if (!out.frame || out.executionContextId == 0) return std::nullopt;
  std::shared_lock lock(out.frame->mu);
  if (!out.frame->Root) return std::nullopt;
  out.root = out.frame->Root;
  return out;
}

std::string Target::CurrentFrameID() const {
  std::shared_lock lock(frameMu_);
  return cur_;
}

std::shared_ptr<page::Frame> Target::frameByID(const std::string& id) const {
  std::shared_lock lock(frameMu_);
  const auto it = frames_.find(id);
  return it == frames_.end() ? nullptr : it->second;
}

std::optional<runtime::ExecutionContextID> Target::executionContextFor(const std::string& frameId) const {
  std::shared_lock lock(frameMu_);
  const auto it = execContexts_.find(frameId);
  if (it == execContexts_.end()) return std::nullopt;
  return it->second;
}

void Target::SetCurrentFrame(std::shared_ptr<page::Frame> frame) {
  if (!frame) return;
  std::unique_lock lock(frameMu_);
  // cur_ and its record change under one lock, so no reader finds the new id without its frame.
  // The key is read before the assignment takes the pointer over.
  cur_ = frame->id;
  frames_[frame->id] = std::move(frame);
}

}  // namespace pixtrand::cdp
