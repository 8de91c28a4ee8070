/*
 * Judges the url query parameter before the wrapped handler runs. A request takes one of four
 * ways, each counted under its own label: missing-query and valid go on to next, while invalid-url
 * and invalid-protocol write an error reply and stop. The lambda shares ownership of the metrics,
 * which keeps the counter alive as long as the handler.
 */
#include "api/middleware/trusted_url.h"

#include "api/http/error_reply.h"
#include "api/http/status.h"
#include "api/middleware/page_url.h"
#include "base/text.h"
#include "metrics/catalogue.h"
#include "traces/tracer_lookup.h"

namespace pixtrand::api::middleware {

Handler TrustedURL(std::shared_ptr<metrics::ProgramMetrics> metrics, Handler next) {
  return [metrics = std::move(metrics), next = std::move(next)](ResponseWriter& w, Request& r) {
    auto& counter = metrics->http_trusted_url_requests_total;
    auto [ctx, span] = traces::TracerFromContext(r.Context(), traces::kMiddlewareTracerName)
                           ->Start(r.Context(), "TrustedURL");
    const std::string url = r.QueryValue("url");
    if (url.empty()) {
      counter.WithLabelValues({"missing-query"}).Increment();
      span.End();
      next(w, r);
      return;
    }
    const auto parsed = PageURL(url);
    if (!parsed) {
      counter.WithLabelValues({"invalid-url"}).Increment();
      Error(w, "Invalid URL in query", kStatusBadRequest);
      return;
    }
    const std::string scheme = base::ToLower(parsed->scheme());
    if (scheme != "http" && scheme != "https") {
      Error(w, "Forbidden query url protocol", kStatusForbidden);
      counter.WithLabelValues({"invalid-protocol"}).Increment();
      return;
    }
    counter.WithLabelValues({"valid"}).Increment();
    // The endpoint and the browser get the address as it was judged.
    if (parsed->buffer() != url) r.SetQueryValue("url", parsed->buffer());
    // The span object lives until the lambda returns, so without this call it would still be open
    // while next runs.
    span.End();
    next(w, r);
  };
}

}  // namespace pixtrand::api::middleware
