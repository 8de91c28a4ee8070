#include "service/network_events.h"

#include <boost/beast/http/status.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "base/log.h"
#include "cdp/errors.h"
#include "cdp/proto/fetch.h"
#include "service/continuation_pool.h"
#include "service/render_fault.h"
#include "traces/context.h"
#include "traces/global.h"
#include "traces/tracer_lookup.h"

namespace pixtrand::service {

std::optional<std::string> NetworkHeadersCarrier::Get(std::string_view key) const {
  const auto* v = headers_.if_contains(key);
  if (v == nullptr) return std::nullopt;
  return headerText(*v);
}

void NetworkHeadersCarrier::Set(std::string_view key, std::string_view value) {
  headers_[key] = boost::json::string(value);
}

std::vector<std::string> NetworkHeadersCarrier::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(headers_.size());
  for (const auto& kv : headers_) keys.emplace_back(kv.key());
  return keys;
}

// Serializing a string would put JSON quotes round it, so strings are taken as they are; a number
// such as 5 becomes the text 5.
std::string headerText(const boost::json::value& v) {
  if (const auto* s = v.if_string()) return std::string(*s);
  return boost::json::serialize(v);
}

namespace {

// A protocol timestamp (the browser's monotonic clock, in seconds; on Linux
// the same clock as steady_clock) as a wall-clock time. A timestamp that
// cannot be from this clock, now, is taken as now.
traces::SystemTime wallTime(double timestamp) {
  const double now = std::chrono::duration<double>(base::Clock::now().time_since_epoch()).count();
  const double ago = now - timestamp;
  // With now at 1000 s and a timestamp of 999.5, the event is put half a second before the wall
  // clock's now. NaN needs its own check, since it compares false with 3600 and cannot be
  // converted to a clock duration.
  if (!std::isfinite(ago) || std::fabs(ago) > 3600) return std::chrono::system_clock::now();
  return std::chrono::system_clock::now() -
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(ago));
}

// The standard reason phrase of an HTTP status code ("" for an unknown one).
std::string reasonPhrase(int64_t code) {
  namespace http = boost::beast::http;
  // Checked before the cast, which would drop the high bits: 4294967496 would turn into 200 and be
  // called OK.
  if (code < 0 || code > 999) return "";
  const http::status s = http::int_to_status(static_cast<unsigned>(code));
  if (s == http::status::unknown) return "";
  return std::string(http::obsolete_reason(s));
}

}  // namespace

struct NetworkEvents::State {
  std::shared_ptr<const traces::Tracer> tracer;
  // Carries only the render's span: the parent of the request spans and
  // the trace context injected into the page's requests.
  base::Context renderSpan;
  RenderFault* fault;  // may be null; outlives this state
  std::shared_ptr<metrics::ProgramMetrics> metrics;

  std::mutex spansMu;  // guards spans
  std::unordered_map<std::string, std::shared_ptr<traces::Span>> spans;
  std::mutex mimesMu;  // guards mimes
  std::unordered_map<std::string, std::string> mimes;
  // Where continuations go: the render's page, which outlives this state.
  cdp::Executor& page;
  // Last, so that it stops (joining the continuations, which use the
  // members above) before anything else goes.
  ContinuationPool pool;

  State(const base::Context& ctx, const RenderPage& rp, std::shared_ptr<metrics::ProgramMetrics> m)
      : tracer(traces::TracerFromContext(ctx, traces::kServiceTracerName)),
        renderSpan(traces::ContextWithSpan(base::Context::Background(), traces::SpanFromContext(ctx))),
        fault(rp.fault),
        metrics(std::move(m)),
        page(rp.Commands()),
        pool(ctx, [fault = rp.fault](std::string_view what) {
          reportTaskException(fault, "continuation of a paused request", base::log::Default(), what);
        }) {}

  void requestWillBeSent(const cdp::network::EventRequestWillBeSent& e);
  void responseReceived(const cdp::network::EventResponseReceived& e);
  void loadingFinished(const cdp::network::EventLoadingFinished& e);
  void requestPaused(std::shared_ptr<const cdp::Event> ev);
  void continueRequest(const base::Context& ctx, const cdp::fetch::EventRequestPaused& e);
  void failPaused(const base::Context& ctx, const std::string& requestId, const base::Error& continued,
                  traces::Span& span);
};

void NetworkEvents::State::requestWillBeSent(const cdp::network::EventRequestWillBeSent& e) {
  auto started = tracer->Start(renderSpan, "Browser HTTP request",
                               {.attributes = {{"requestID", e.requestId},
                                               {"url", e.request.url},
                                               {"method", e.request.method},
                                               {"type", e.type}},
                                .start_time = wallTime(e.timestamp)});
  // The span's end is up to the response, if one comes.
  std::shared_ptr<traces::Span> span = started.span.Release();
  std::lock_guard lock(spansMu);
  spans.insert_or_assign(e.requestId, std::move(span));
}

// Notes the MIME type before looking for the span, so a response whose request was not seen still
// gets its size measured.
void NetworkEvents::State::responseReceived(const cdp::network::EventResponseReceived& e) {
  {
    std::lock_guard lock(mimesMu);
    mimes.insert_or_assign(e.requestId, e.response.mimeType);
  }
  std::shared_ptr<traces::Span> span;
  {
    std::lock_guard lock(spansMu);
    auto it = spans.find(e.requestId);
    if (it == spans.end()) return;
    // Taken out under the lock, so a second response finds no entry and the span is ended once;
    // the span calls then run unlocked.
    span = std::move(it->second);
    spans.erase(it);
  }
  const std::string statusText =
      !e.response.statusText.empty() ? e.response.statusText : reasonPhrase(e.response.status);
  span->SetAttributes({{"status", e.response.status},
                       {"statusText", statusText},
                       {"mimeType", e.response.mimeType},
                       {"protocol", e.response.protocol}});
  span->SetStatus(e.response.status < 400 ? traces::StatusCode::kOk : traces::StatusCode::kError,
                  std::to_string(e.response.status) + " " + statusText);
  span->End(wallTime(e.timestamp));
}

// Needs the MIME type from responseReceived and drops the event without it. Removing the entry
// means that one response is measured once.
void NetworkEvents::State::loadingFinished(const cdp::network::EventLoadingFinished& e) {
  std::string mime;
  {
    std::lock_guard lock(mimesMu);
    auto it = mimes.find(e.requestId);
    if (it == mimes.end()) return;
    mime = std::move(it->second);
    mimes.erase(it);
  }
  metrics->browser_request_size.WithLabelValues({mime}).Observe(e.encodedDataLength);
}

void NetworkEvents::State::requestPaused(std::shared_ptr<const cdp::Event> ev) {
  const auto* e = ev->As<cdp::fetch::EventRequestPaused>();
  const std::string id = e->requestId;
  const bool posted = pool.Post([this, ev = std::move(ev)](const base::Context& ctx) {
    continueRequest(ctx, *ev->As<cdp::fetch::EventRequestPaused>());
  });
  if (!posted && !pool.Stopped()) {
    base::log::Default().Error("failed to continue request",
                               {{"requestID", id}, {"error", "too many paused requests"}});
    if (fault) {
      fault->Report(base::Error::New("failed to continue request " + id + ": too many paused requests"));
    }
  }
}

void NetworkEvents::State::continueRequest(const base::Context& ctx,
                                           const cdp::fetch::EventRequestPaused& e) {
  cdp::network::Headers headers = e.request.headers;
  if (traces::SpanFromContext(renderSpan)->IsRecording()) {
    NetworkHeadersCarrier carrier(headers);
    traces::GetTextMapPropagator()->Inject(renderSpan, carrier);
  }
  cdp::fetch::ContinueRequestParams params{.requestId = e.requestId};
  params.headers.reserve(headers.size());
  for (const auto& kv : headers) params.headers.push_back({std::string(kv.key()), headerText(kv.value())});

  auto [sctx, span] =
      tracer->Start(renderSpan, "fetch.ContinueRequest",
                    {.attributes = {{"requestID", e.requestId},
                                    {"url", e.request.url},
                                    {"method", e.request.method},
                                    {"headers", static_cast<int64_t>(params.headers.size())}}});
  const base::Status st = cdp::Execute(ctx, page, params);
  if (!st) {
    span->SetStatus(traces::StatusCode::kError, st.error().Message());
    base::log::Default().Debug("failed to continue request",
                               {{"requestID", e.requestId}, {"error", st.error()}});
    if (!ctx.Done()) failPaused(ctx, e.requestId, st.error(), *span);
  }
}

// A paused request that could not be continued is failed instead, so that
// it ends and the page can settle. The browser refuses to fail a request it
// no longer holds (one the page gave up, or one continued after all); then
// nothing is left paused. A request neither continued nor failed would hold
// the page until the render's time limit: the render fails at once, with
// the continuation's error.
void NetworkEvents::State::failPaused(const base::Context& ctx, const std::string& requestId,
                                      const base::Error& continued, traces::Span& span) {
  const base::Status st =
      cdp::Execute(ctx, page, cdp::fetch::FailRequestParams{.requestId = requestId, .errorReason = "Failed"});
  if (st) {
    span.AddEvent("request failed instead");
    return;
  }
  if (ctx.Done() || base::Is(st.error(), cdp::ErrCommandFailed)) return;
  const base::Error err = base::Error::Wrap("failed to continue request " + requestId, continued);
  base::log::Default().Error("failed to continue request", {{"requestID", requestId}, {"error", err}});
  if (fault) fault->Report(err);
}

// The listener holds State too, so State may outlive this object; the pool is therefore stopped
// here and not left to State's destructor.
NetworkEvents::~NetworkEvents() { Stop(); }

void NetworkEvents::Stop() { state_->pool.Stop(); }

std::unique_ptr<NetworkEvents> handleNetworkEvents(const base::Context& ctx, const RenderPage& page,
                                                   std::shared_ptr<metrics::ProgramMetrics> metrics) {
  auto state = std::make_shared<NetworkEvents::State>(ctx, page, std::move(metrics));
  page.target.AddListener(ctx, [state](const cdp::Incoming& in) {
    if (!in.event) return;
    guardRenderTask(state->fault, "network event listener", base::log::Default(), [&] {
      if (const auto* e = in.As<cdp::network::EventRequestWillBeSent>()) {
        state->requestWillBeSent(*e);
      } else if (const auto* e = in.As<cdp::network::EventResponseReceived>()) {
        state->responseReceived(*e);
      } else if (const auto* e = in.As<cdp::network::EventLoadingFinished>()) {
        state->loadingFinished(*e);
      } else if (in.As<cdp::fetch::EventRequestPaused>() != nullptr) {
        state->requestPaused(in.event);
      }
    });
  });
  return std::make_unique<NetworkEvents>(std::move(state));
}

}  // namespace pixtrand::service
