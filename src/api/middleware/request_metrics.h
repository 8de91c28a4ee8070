// The request metrics:
// - RequestMetrics (around the router): under the span "RequestMetrics",
//   observes http_request_duration{method, path, status_code} with the
//   elapsed seconds once the handler returned normally (a handler that
//   throws is not observed). path is the router's matched pattern ("" when
//   none matched) and status_code what the handler wrote ("0" for nothing).
//   Methods other than the standard ones are observed as "_OTHER", so
//   clients cannot create series without bound.
// - InFlightMetrics (around the render endpoints): under the span
//   "InFlightMetrics", holds http_requests_in_flight up by 1 while the
//   handler runs, on every way out.
// Both update the metrics they are given (not null; NewHandler passes the
// program's set, tests their own) and hold them for as long as the handler
// lives; they hold no per-request state and are thread-safe.
#pragma once

#include <memory>
#include <string_view>

#include "api/http/handler.h"

namespace pixtrand::metrics {
class ProgramMetrics;
}

namespace pixtrand::api::middleware {

Handler RequestMetrics(std::shared_ptr<metrics::ProgramMetrics> metrics, Handler next);
Handler InFlightMetrics(std::shared_ptr<metrics::ProgramMetrics> metrics, Handler next);

// The method label of http_request_duration: a standard method as it is,
// anything else "_OTHER".
std::string_view MethodLabel(std::string_view method);

}  // namespace pixtrand::api::middleware
