#include "service/readiness.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/defer.h"
#include "base/duration.h"
#include "base/log.h"
#include "cdp/actions.h"
#include "cdp/executor.h"
#include "cdp/proto/network.h"
#include "cdp/proto/page.h"
#include "service/content_element.h"
#include "service/render_fault.h"
#include "traces/tracer_lookup.h"

namespace pixtrand::service {

const base::Error ErrReadinessTimeout = base::Error::New("timed out waiting for readiness");

namespace {
const std::string fingerprintExpression = "(() => { const e = " + std::string(kContentElement) +
                                          "; const s = e ? e.outerHTML : ''; let h = 0;"
                                          " for (let i = 0; i < s.length; i++)"
                                          " h = (Math.imul(31, h) + s.charCodeAt(i)) | 0; return h; })()";
}  // namespace
const std::string_view kBodyFingerprintExpression = fingerprintExpression;

namespace {

using Clock = base::Clock;

// The record's key, as page code.
std::string recordKey() { return "Symbol.for('" + std::string(kQueryRecordKey) + "')"; }

// The query watch (readiness.h). Its record is a property of window under a
// registered symbol, neither enumerable nor writable nor configurable.
// Built-ins are taken before the page's scripts run, so a page that
// replaces them later changes nothing here; the accessors never throw into
// the page, call no getter the page put on window itself and compare only
// primitive counts, so no page code runs inside them.
const std::string queryWatchScript = R"js((() => {
  const win = window, define = Object.defineProperty, own = Object.getOwnPropertyDescriptor;
  const protoOf = Object.getPrototypeOf, lookUp = Reflect.get;
  const key = )js" + recordKey() + R"js(;
  if (own(win, key) !== undefined) return;
  const record = { __proto__: null, seen: false };
  define(win, key, { __proto__: null, value: record });
  const names = ['__vorlaneSceneContext', '__vorlaneRunningQueryCount'];
  const values = [undefined, undefined], assigned = [false, false], getters = [undefined, undefined];
  // What a read of the global gives now, without calling page code.
  const current = (i) => {
    const d = own(win, names[i]);
    if (d === undefined) return undefined;
    if (d.get === getters[i]) return assigned[i] ? values[i] : lookUp(protoOf(win), names[i], win);
    return d.get === undefined && d.set === undefined ? d.value : undefined;
  };
  const note = () => {
    if (record.seen) return;
    const scene = current(0), count = current(1), type = typeof count;
    record.seen = !!scene && (type === 'number' || type === 'bigint' || type === 'string' ||
                              type === 'boolean') && count > 0;
  };
  for (let i = 0; i < 2; i++) {
    const name = names[i];
    if (own(win, name) !== undefined) continue;
    getters[i] = () => (assigned[i] ? values[i] : lookUp(protoOf(win), name, win));
    const set = (v) => {
      values[i] = v;
      if (!assigned[i]) {
        assigned[i] = true;
        try { define(win, name, { __proto__: null, enumerable: true }); } catch (e) {}
      }
      try { note(); } catch (e) {}
    };
    define(win, name, { __proto__: null, configurable: true, enumerable: false, get: getters[i], set });
  }
})())js";

// The query check's one evaluation: the running-queries expression as it
// stands, and whether the record says a query has run (false without a
// record). What the check sees itself is recorded too, so that a later wait
// in the same document starts with it.
const std::string& queryStateExpression() {
  static const std::string expr = "(() => { const running = " + std::string(kRunningQueriesExpression) +
                                  R"js(; let seen = false;
  try {
    const record = window[)js" + recordKey() +
                                  R"js(];
    if (record) {
      if (running) record.seen = true;
      seen = record.seen === true;
    }
  } catch (e) {}
  return { running, seen }; })())js";
  return expr;
}

struct queryState {
  bool running = false;
  bool seen = false;

  template <class V>
  void Fields(V& v) {
    v("running", running);
    v("seen", seen);
  }
};

// The requests of the page that started and have not ended yet, by id.
// Bounded by the requests the browser has open at once.
class inFlightRequests {
 public:
  void started(const std::string& id) {
    std::lock_guard lock(mu_);
    ids_.insert(id);
  }
  void ended(const std::string& id) {
    std::lock_guard lock(mu_);
    ids_.erase(id);
  }
  int64_t count() const {
    std::lock_guard lock(mu_);
    return static_cast<int64_t>(ids_.size());
  }

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::string> ids_;
};

class readinessAction {
 public:
  readinessAction(const base::Context& ctx, const RenderPage& page, const config::BrowserConfig& cfg)
      : cfg_(cfg.DeepClone()) {
    listener_ = std::make_shared<base::CancelScope>(base::WithCancel(ctx));
    if (cfg_.ReadinessDisableNetworkWait) return;
    page.target.AddListener(listener_->ctx,
                            [requests = requests_, fault = page.fault](const cdp::Incoming& in) {
                              guardRenderTask(fault, "readiness network listener", base::log::Default(), [&] {
                                if (const auto* e = in.As<cdp::network::EventRequestWillBeSent>()) {
                                  requests->started(e->requestId);
                                } else if (const auto* e = in.As<cdp::network::EventLoadingFinished>()) {
                                  requests->ended(e->requestId);
                                } else if (const auto* e = in.As<cdp::network::EventLoadingFailed>()) {
                                  requests->ended(e->requestId);
                                }
                              });
                            });
  }

  base::Status Do(const base::Context& ctx) const;

 private:
  const config::BrowserConfig cfg_;
  std::shared_ptr<inFlightRequests> requests_ = std::make_shared<inFlightRequests>();
  std::shared_ptr<base::CancelScope> listener_;
};

// Whether a give-up time still lets its check run after elapsed.
bool within(base::Duration giveUp, base::Duration elapsed) {
  // Zero or negative means the check never gives up. With 5 s, a check at 4.9 s still runs and one
  // at exactly 5 s is skipped.
  return giveUp <= base::Duration::zero() || elapsed < giveUp;
}

base::Status readinessAction::Do(const base::Context& ctx) const {
  base::Defer endListener(listener_->cancel);
  auto [sctx, span] = traces::TracerFromContext(ctx, traces::kServiceTracerName)
                          ->Start(ctx, "waitForReady",
                                  {.attributes = {{"timeout", base::FormatDuration(cfg_.ReadinessTimeout)}}});
  const Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> overall;
  if (cfg_.ReadinessTimeout > base::Duration::zero()) overall = start + cfg_.ReadinessTimeout;
  // The page's answers are awaited under a scope that also ends at the
  // overall limit: a page too busy to answer still ends the wait in time.
  const base::CancelScope checks = overall ? base::WithDeadline(sctx, *overall) : base::WithCancel(sctx);
  base::Defer endChecks(checks.cancel);

  auto timedOut = [&] {
    span->SetStatus(traces::StatusCode::kError, ErrReadinessTimeout.Message());
    return base::Fail(ErrReadinessTimeout);
  };
  // An evaluation failed: the limit passing is the timeout, anything else
  // (the render's own scope ending included) fails as prefix: cause.
  auto evalFailed = [&](std::string_view prefix, const base::Error& err) -> base::Status {
    if (overall && checks.ctx.Done() && !sctx.Done()) return timedOut();
    traces::SetError(*span, err);
    return base::Fail(base::Error::Wrap(prefix, err));
  };

  bool querySeen = false;
  bool baselineNeeded = true;
  int64_t lastHash = 0;
  // The first look is at once: a page already quiet takes its baseline
  // now, and is ready one interval later.
  bool first = true;
  for (;;) {
    Clock::time_point wake = first ? Clock::now() : Clock::now() + cfg_.ReadinessIterationInterval;
    first = false;
    if (overall && *overall < wake) wake = *overall;
    if (sctx.WaitUntil(wake)) {
      span->SetStatus(traces::StatusCode::kError, "context completed before readiness detected");
      return base::Fail(sctx.Err());
    }
    const Clock::time_point now = Clock::now();
    if (overall && now >= *overall) return timedOut();
    const base::Duration elapsed = now - start;

    if (!cfg_.ReadinessDisableNetworkWait && within(cfg_.ReadinessNetworkIdleTimeout, elapsed)) {
      if (const int64_t n = requests_->count(); n > 0) {
        span->AddEvent("network requests still ongoing", {{"inflight_requests", n}});
        baselineNeeded = true;
        continue;
      }
    }

    if (!cfg_.ReadinessDisableQueryWait && within(cfg_.ReadinessQueriesTimeout, elapsed)) {
      queryState q;
      if (auto st = cdp::Evaluate(queryStateExpression(), &q).Do(checks.ctx); !st) {
        return evalFailed("failed to get running queries", st.error());
      }
      span->AddEvent("queried running queries", {{"running", q.running}});
      if (q.running) {
        querySeen = true;
        baselineNeeded = true;
        continue;
      }
      // Queries that ran and ended before this look count as seen too.
      if (q.seen) querySeen = true;
      if (!querySeen && within(cfg_.ReadinessFirstQueryTimeout, elapsed)) {
        span->AddEvent("no first query detected yet; giving it more time");
        continue;
      }
    }

    if (cfg_.ReadinessDisableDOMHashCodeWait || !within(cfg_.ReadinessDOMHashCodeTimeout, elapsed)) break;
    int64_t hash = 0;
    if (auto st = cdp::Evaluate(std::string(kBodyFingerprintExpression), &hash).Do(checks.ctx); !st) {
      return evalFailed("failed to get DOM hash code", st.error());
    }
    if (baselineNeeded) {
      span->AddEvent("initial DOM hash code recorded", {{"hashCode", hash}});
      lastHash = hash;
      baselineNeeded = false;
      continue;
    }
    span->AddEvent("subsequent DOM hash code recorded", {{"hashCode", hash}});
    if (hash == lastHash) {
      span->AddEvent("DOM hash code stable", {{"hashCode", hash}});
      break;
    }
    span->AddEvent("DOM hash code changed", {{"oldHashCode", lastHash}, {"newHashCode", hash}});
    lastHash = hash;
    baselineNeeded = true;
  }
  return base::Ok();
}

}  // namespace

const std::string_view kQueryWatchScript = queryWatchScript;

cdp::Action watchQueries(const config::BrowserConfig& cfg) {
  if (cfg.ReadinessDisableQueryWait) return cdp::ActionFunc([](const base::Context&) { return base::Ok(); });
  return cdp::ActionFunc([](const base::Context& ctx) -> base::Status {
    auto added = cdp::Execute(
        ctx, cdp::page::AddScriptToEvaluateOnNewDocumentParams{.source = std::string(kQueryWatchScript)});
    if (!added) return base::Fail(base::Error::Wrap("failed to watch running queries", added.error()));
    return base::Ok();
  });
}

cdp::Action waitForReady(const base::Context& ctx, const RenderPage& page, const config::BrowserConfig& cfg) {
  return cdp::Action(readinessAction(ctx, page, cfg));
}

}  // namespace pixtrand::service
