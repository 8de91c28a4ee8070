/*
 * Wraps handlers to measure them: one wrapper records the duration with labels read after the
 * call, the other counts the calls still running. Each works under its own span and updates the
 * shared metrics set it holds.
 */
#include "api/middleware/request_metrics.h"

#include <array>
#include <chrono>
#include <string>

#include "api/middleware/request_scope.h"
#include "api/middleware/status_writers.h"
#include "base/context.h"
#include "base/defer.h"
#include "metrics/catalogue.h"

namespace pixtrand::api::middleware {

std::string_view MethodLabel(std::string_view method) {
  static constexpr std::array<std::string_view, 9> kStandard = {
      "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "CONNECT", "OPTIONS", "TRACE"};
  for (std::string_view m : kStandard) {
    // Returns the static entry, not the argument, so the result outlives the request.
    if (method == m) return m;
  }
  return "_OTHER";
}

Handler RequestMetrics(std::shared_ptr<metrics::ProgramMetrics> metrics, Handler next) {
  return [metrics = std::move(metrics), next = std::move(next)](ResponseWriter& w, Request& r) {
    SpanScope scope(r, "RequestMetrics");
    const base::TimePoint start = base::Clock::now();
    statusRecordingResponseWriter sw(w);
    // An exception leaves from here, which skips the observation below.
    next(sw, r);
    const std::chrono::duration<double> elapsed = base::Clock::now() - start;
    const std::string status = std::to_string(sw.Status());
    metrics->http_request_duration.WithLabelValues({MethodLabel(r.Method()), r.Pattern(), status})
        .Observe(elapsed.count());
  };
}

Handler InFlightMetrics(std::shared_ptr<metrics::ProgramMetrics> metrics, Handler next) {
  return [metrics = std::move(metrics), next = std::move(next)](ResponseWriter& w, Request& r) {
    SpanScope scope(r, "InFlightMetrics");
    auto& gauge = metrics->http_requests_in_flight;
    gauge.Inc();
    // Runs on return and on throw, so each Inc is matched by one Dec.
    const base::Defer done([&gauge] { gauge.Dec(); });
    next(w, r);
  };
}

}  // namespace pixtrand::api::middleware
