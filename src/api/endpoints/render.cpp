/*
 * Carries a render request from its query to the output bytes. The handler keeps its dependencies
 * in a closure and calls render for each request, which opens a span, reads the parameters,
 * derives a context from the timeout and lets the browser service render under it. A render is
 * observed once, as success or error; a request refused for its parameters returns before the
 * clock starts and is not observed.
 */
#include "api/endpoints/render.h"

#include <chrono>
#include <string>

#include "api/endpoints/render_error.h"
#include "api/endpoints/render_request.h"
#include "api/endpoints/time_limit.h"
#include "api/http/error_reply.h"
#include "api/http/request_scope.h"
#include "api/http/status.h"
#include "metrics/catalogue.h"
#include "service/browser_service.h"
#include "traces/tracer_lookup.h"

namespace pixtrand::api {
namespace {

void observe(metrics::ProgramMetrics& metrics, std::string_view result, base::TimePoint start) {
  const std::chrono::duration<double> elapsed = base::Clock::now() - start;
  metrics.http_render_browser_request_duration.WithLabelValues({result}).Observe(elapsed.count());
}

void render(metrics::ProgramMetrics& metrics, const service::BrowserService& browser, ResponseWriter& w,
            Request& r) {
  auto started =
      traces::TracerFromContext(r.Context(), traces::kAPITracerName)->Start(r.Context(), "HandleGetRender");
  traces::Span& span = *started.span;
  RequestScope scope(r, started.ctx);

  auto req = ReadRenderRequest(r, RenderRoute::kRender, span);
  if (!req) return Error(w, req.error().Message(), kStatusBadRequest);
  // On this route timeout=0 or a negative one sets no limit. The object must outlive the render,
  // because its context ends when it is destroyed.
  const TimeLimit limit(r.Context(), req->timeout, NonPositiveLimit::kNoLimit);
  // Limited() is false without a timeout, so it also guards the dereference.
  if (limit.Limited()) span.SetAttribute({"timeout", base::FormatDuration(*req->timeout)});
  const base::Context& ctx = limit.Context();

  const base::TimePoint start = base::Clock::now();
  auto out = browser.Render(ctx, req->url, *req->printer, req->options, r.Reservation());
  if (!out) {
    observe(metrics, "error", start);
    span.SetStatus(traces::StatusCode::kError, "rendering failed");
    span.RecordError(out.error());
    // Passes the limited context, since whether that one has ended decides between 408 and 500.
    return ReplyRenderError(w, out.error(), ctx, RenderRoute::kRender);
  }
  observe(metrics, "success", start);
  span.SetStatus(traces::StatusCode::kOk, "rendered successfully");
  w.Header().set(boost::beast::http::field::content_type, out->contentType);
  w.Header().set(boost::beast::http::field::content_length, std::to_string(out->data.size()));
  w.WriteHeader(kStatusOK);
  (void)w.Write(out->data);
}

}  // namespace

Handler HandleGetRender(RenderDeps deps) {
  return
      [deps = std::move(deps)](ResponseWriter& w, Request& r) { render(*deps.metrics, *deps.browser, w, r); };
}

}  // namespace pixtrand::api
