/*
 * Carries out page actions by sending commands to the executor found in the context. Navigation
 * registers an event listener before it sends its command, then blocks until that listener has
 * seen the load end or the context is over. Queries instead poll: they find node ids, then wait
 * until the target's own node table knows them, and try again after a pause. Evaluation and
 * viewport emulation are plain commands whose replies are turned into a status. Waiting has no
 * time limit of its own here, so the caller's context must supply one.
 */
#include "cdp/actions.h"

#include <mutex>
#include <shared_mutex>

#include "base/defer.h"
#include "base/text.h"
#include "cdp/executor.h"
#include "cdp/message.h"
#include "cdp/proto/network.h"
#include "cdp/target.h"

namespace pixtrand::cdp {

base::Status sleepContext(const base::Context& ctx, base::Duration d) {
  if (ctx.WaitFor(d)) return std::unexpected(ctx.Err());
  return base::Ok();
}

// The first attempt runs without a pause. A default Attempt means try again; an error ends the
// loop even when stop is false.
base::Status retryWithSleep(const base::Context& ctx, base::Duration pause,
                            const std::function<Attempt()>& attempt) {
  for (;;) {
    Attempt a = attempt();
    if (a.stop || a.err) {
      if (a.err) return std::unexpected(a.err);
      return base::Ok();
    }
    if (auto st = sleepContext(ctx, pause); !st) return st;
  }
}

// --- Navigate ---

namespace {

std::shared_ptr<Target> targetOf(const base::Context& ctx) {
  // Null when the context's executor is not a Target, which callers report as ErrInvalidTarget.
  return std::dynamic_pointer_cast<Target>(ExecutorFromContext(ctx));
}

// What the navigation listener has seen. Written by the listener on the
// browser's reader task, read by the action after L has ended.
struct LoadState {
  std::mutex mu;
  std::string frameId;
  std::string loaderId;
  std::string requestId;
  bool initSeen = false;
  bool finished = false;
  base::Error loadErr;
  std::vector<std::shared_ptr<const Event>> held;
};

void handleLoadEvent(LoadState& s, const Event& ev, const base::CancelFunc& endL) {
  if (const auto* e = ev.As<network::EventRequestWillBeSent>()) {
    // Remembers the request of the document itself, so that a failed image or script is not taken
    // for a failed page.
    if (e->loaderId == s.loaderId && e->type == "Document") s.requestId = e->requestId;
  } else if (const auto* e = ev.As<network::EventLoadingFailed>()) {
    if (e->requestId == s.requestId) {
      // The error is only noted here, and waiting goes on until the load ends; a canceled request
      // ends it at once.
      s.loadErr = base::Error::New("page load error " + e->errorText);
      if (e->canceled) {
        s.finished = true;
        endL();
      }
    }
  } else if (const auto* e = ev.As<page::EventLifecycleEvent>()) {
    if (e->frameId == s.frameId && e->name == "init") s.initSeen = true;
  } else if (ev.As<page::EventLoadEventFired>() != nullptr) {
    // Before the new document's init event, a load event may still belong to the page being left,
    // so it is ignored.
    if (s.initSeen) {
      s.finished = true;
      endL();
    }
  } else if (const auto* e = ev.As<page::EventFrameStoppedLoading>()) {
    if (e->frameId == s.frameId && s.initSeen) {
      s.finished = true;
      endL();
    }
  }
}

}  // namespace

base::Status responseAction(const base::Context& ctx, const Action& nav) {
  auto target = targetOf(ctx);
  if (!target) return std::unexpected(ErrInvalidTarget);
  auto l = base::WithCancel(ctx);
  // Ends the listener's scope on early returns too, for instance when the navigation command
  // fails.
  base::Defer endL([&] { l.cancel(); });

  // Shared with the listener, which may still be running when this function returns.
  auto s = std::make_shared<LoadState>();
  s->frameId = target->CurrentFrameID();
  // Registered before the command is sent, or events that arrive ahead of its reply would be
  // missed.
  target->AddListener(l.ctx, [s, end = l.cancel](const Incoming& in) {
    if (!in.event) return;
    std::lock_guard lock(s->mu);
    // Events can be judged only once the loader id of the new document is known. Until then they
    // are held, and the event that reveals the id triggers their replay.
    if (!s->loaderId.empty()) {
      handleLoadEvent(*s, *in.event, end);
      return;
    }
    s->held.push_back(in.event);
    const Event& ev = *in.event;
    if (const auto* e = ev.As<page::EventLifecycleEvent>()) {
      if (e->frameId == s->frameId && e->name == "init") s->loaderId = e->loaderId;
    } else if (const auto* e = ev.As<page::EventFrameNavigated>()) {
      // A frame without a parent is the main frame; its id may change with the navigation, and
      // later comparisons need the new one.
      if (e->frame && e->frame->parentId.empty()) s->frameId = e->frame->id;
    } else if (ev.As<page::EventNavigatedWithinDocument>() != nullptr) {
      // A move within the same document loads nothing, so no load event would follow to end the
      // wait.
      s->finished = true;
      end();
    } else if (const auto* e = ev.As<network::EventRequestWillBeSent>()) {
      // A request whose id equals its loader id is the one that fetches the document itself.
      if (e->frameId == s->frameId && e->requestId == e->loaderId) s->loaderId = e->loaderId;
    }
    if (!s->loaderId.empty()) {
      auto held = std::move(s->held);
      s->held.clear();
      // The current event is among the held ones, so an init event that supplied the loader id
      // also sets initSeen here. Replay keeps the order of arrival, which the init-before-load
      // check depends on.
      for (const auto& h : held) handleLoadEvent(*s, *h, end);
    }
  });

  // Runs in ctx, not l.ctx: the listener may see the load end before the reply arrives, and that
  // must not cancel the command.
  if (auto st = nav.Do(ctx); !st) return st;

  // Returns when the listener calls its cancel function or when ctx itself ends.
  l.ctx.Wait();
  std::lock_guard lock(s->mu);
  // Checked before finished, because a load that failed can also set finished.
  if (s->loadErr) return std::unexpected(s->loadErr);
  if (s->finished) return base::Ok();
  // Neither outcome was seen, so the wait was cut short; Canceled stands in when ctx itself has no
  // error.
  return std::unexpected(ctx.Err() ? ctx.Err() : base::Canceled);
}

base::Status NavigateAction::Do(const base::Context& ctx) const {
  const std::string url = url_;
  return responseAction(ctx, ActionFunc([url](const base::Context& c) -> base::Status {
                          auto res = Execute(c, page::NavigateParams{.url = url});
                          if (!res) return std::unexpected(res.error());
                          // A navigation can fail although the command succeeded; the reason is
                          // then in the reply.
                          if (!res->errorText.empty()) return base::Fail("page load error " + res->errorText);
                          return base::Ok();
                        }));
}

NavigateAction Navigate(std::string url) { return NavigateAction(std::move(url)); }

// --- Evaluate ---

base::Status EvaluateAction::Do(const base::Context& ctx) const {
  runtime::EvaluateParams p;
  p.expression = expression_;
  p.allowUnsafeEvalBlockedByCSP = true;
  p.returnByValue = byValue_;
  auto res = Execute(ctx, p);
  if (!res) return std::unexpected(res.error());
  if (res->exceptionDetails) {
    const auto& d = *res->exceptionDetails;
    std::string text = "exception " + base::Quote(d.text) + " (" + std::to_string(d.lineNumber) + ":" +
                       std::to_string(d.columnNumber) + ")";
    if (d.exception) text += ": " + d.exception->description;
    return base::Fail(std::move(text));
  }
  if (!parse_) return base::Ok();
  return parse_(res->result);
}

EvaluateAction Evaluate(std::string expression) {
  return EvaluateAction(std::move(expression), nullptr, true);
}

// --- Query ---

namespace {

base::Result<std::vector<dom::NodeID>> byQuery(const std::string& sel, const base::Context& ctx,
                                               const dom::Node& start) {
  auto res = Execute(ctx, dom::QuerySelectorParams{.nodeId = start.nodeId, .selector = sel});
  if (!res) return std::unexpected(res.error());
  // Node id 0 means no match. That is an empty list rather than an error, so the caller can go on
  // polling.
  if (res->nodeId == 0) return std::vector<dom::NodeID>{};
  return std::vector<dom::NodeID>{res->nodeId};
}

base::Result<std::vector<dom::NodeID>> bySearch(const std::string& sel, const base::Context& ctx) {
  auto res = Execute(ctx, dom::PerformSearchParams{.query = sel, .includeUserAgentShadowDOM = false});
  if (!res) return std::unexpected(res.error());
  // The browser keeps the results under searchId until told to drop them, so this runs on each
  // return below, including those with errors.
  base::Defer discard(
      [&] { (void)Execute(ctx, dom::DiscardSearchResultsParams{.searchId = res->searchId}); });
  // With no results there is no range to fetch. Otherwise the end index is exclusive: 3 results
  // are asked for as 0 to 3.
  if (res->resultCount <= 0) return std::vector<dom::NodeID>{};
  auto ids = Execute(ctx, dom::GetSearchResultsParams{
                              .searchId = res->searchId, .fromIndex = 0, .toIndex = res->resultCount});
  if (!ids) return std::unexpected(ids.error());
  return std::move(ids->nodeIds);
}

// An empty optional means not ready yet: at least one id is not in the frame's table. An empty id
// list counts as ready and gives an empty vector.
base::Result<std::optional<std::vector<std::shared_ptr<dom::Node>>>> nodeReady(
    const page::Frame& frame, const std::vector<dom::NodeID>& ids) {
  std::shared_lock lock(frame.mu);
  std::vector<std::shared_ptr<dom::Node>> nodes;
  nodes.reserve(ids.size());
  for (dom::NodeID id : ids) {
    const auto it = frame.Nodes.find(id);
    if (it == frame.Nodes.end()) return std::optional<std::vector<std::shared_ptr<dom::Node>>>();
    nodes.push_back(it->second);
  }
  return std::optional(std::move(nodes));
}

}  // namespace

// The finders take the selector text when the option is applied (Query
// sets `sel` first), so a copied QueryAction refers to nothing else.
const QueryOption ByQuery = [](QuerySettings& s) {
  s.by = [sel = s.sel](const base::Context& ctx, const dom::Node& start) { return byQuery(sel, ctx, start); };
};
// The start node is ignored, so this search is not limited to the subtree below it.
const QueryOption BySearch = [](QuerySettings& s) {
  s.by = [sel = s.sel](const base::Context& ctx, const dom::Node&) { return bySearch(sel, ctx); };
};
const QueryOption NodeReady = [](QuerySettings& s) {
  s.wait = [](const base::Context&, const page::Frame& frame, runtime::ExecutionContextID,
              const std::vector<dom::NodeID>& ids) { return nodeReady(frame, ids); };
};

QueryAction QueryText(std::string sel, const std::vector<QueryOption>& opts) {
  QuerySettings s{.sel = std::move(sel)};
  // Options apply in order, so a later finder replaces an earlier one. Defaults come last and fill
  // only what is still unset.
  for (const auto& o : opts) o(s);
  if (!s.by) BySearch(s);
  if (!s.wait) NodeReady(s);
  return QueryAction(std::move(s));
}

base::Status QueryAction::Do(const base::Context& ctx) const {
  auto target = targetOf(ctx);
  if (!target) return std::unexpected(ErrInvalidTarget);
  return retryWithSleep(ctx, s_.retryInterval, [&]() -> Attempt {
    auto fs = target->ensureFrame();
    if (!fs) return {};
    std::shared_ptr<dom::Node> start = fs->root;
    {
      std::shared_lock lock(start->mu);
      // Queries start inside the nested document when there is one. fs->root still holds the first
      // node, whose mutex stays locked while start moves on.
      if (start->contentDocument) start = start->contentDocument;
    }
    auto ids = s_.by(ctx, *start);
    if (!ids) {
      auto ce = AsCdpError(ids.error());
      // Only this browser error is final, as repeating the query would not help. Others are
      // retried, since the page may be changing; if the context has ended, the pause returns its
      // error.
      if (ce && ce->message == "DOM Error while querying") return {true, ids.error()};
      return {};
    }
    // Fewer matches than expected means the page is not there yet.
    if (ids->size() < s_.exp) return {};
    auto nodes = s_.wait(ctx, *fs->frame, fs->executionContextId, *ids);
    // The first test is for an error, the second for readiness; either one failing leads to
    // another try.
    if (nodes && *nodes) return {true, {}};
    return {};
  });
}

// --- EmulateViewport ---

const EmulateViewportOption EmulateLandscape = [](emulation::SetDeviceMetricsOverrideParams& p,
                                                  emulation::SetTouchEmulationEnabledParams&) {
  p.screenOrientation = emulation::ScreenOrientation{.type = "landscapePrimary", .angle = 90};
};
const EmulateViewportOption EmulatePortrait = [](emulation::SetDeviceMetricsOverrideParams& p,
                                                 emulation::SetTouchEmulationEnabledParams&) {
  p.screenOrientation = emulation::ScreenOrientation{.type = "portraitPrimary", .angle = 0};
};

EmulateAction EmulateViewport(int64_t width, int64_t height, const std::vector<EmulateViewportOption>& opts) {
  emulation::SetDeviceMetricsOverrideParams metrics{
      .width = width, .height = height, .deviceScaleFactor = 1, .mobile = false, .dontSetVisibleSize = false};
  emulation::SetTouchEmulationEnabledParams touch{.enabled = false};
  // Runs after the defaults are set, so options can override them, and the last one to set a field
  // wins.
  for (const auto& o : opts) o(metrics, touch);
  return EmulateAction(std::move(metrics), touch);
}

base::Status EmulateAction::Do(const base::Context& ctx) const {
  // The touch setting is not sent when the metrics are refused.
  if (auto st = Execute(ctx, metrics_); !st) return st;
  return Execute(ctx, touch_);
}

}  // namespace pixtrand::cdp
