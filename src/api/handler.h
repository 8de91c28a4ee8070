// NewHandler assembles the service's whole HTTP surface: the routes and
// their wrappers (the Handler and Middleware types are in http/handler.h).
//
// The handler it returns is built once at start-up and called concurrently
// from many request tasks; it keeps no per-request state of its own.
#pragma once

#include <memory>
#include <string_view>

#include "api/http/handler.h"
#include "base/error.h"
#include "config/rate_limit_config.h"
#include "config/server_config.h"

namespace pixtrand::metrics {
class ProgramMetrics;
class Registry;
}  // namespace pixtrand::metrics
namespace pixtrand::service {
class BrowserService;
class ProcessStatService;
class VersionService;
}  // namespace pixtrand::service
namespace pixtrand::api::middleware {
class Limiter;
}  // namespace pixtrand::api::middleware

namespace pixtrand::api {

// The span around the metrics exposition of "GET /metrics".
inline constexpr std::string_view kMetricsSpanName = "ExpositionHandler";

// The request handler of the service: the router with the routes of the
// route table, in the table's order, inside the request-wide wrappers
// (outermost first: Tracing, Recovery, RequestLogger, RequestMetrics). The
// registry is gathered at "GET /metrics" and also receives the exposition's
// own error counter. The wrappers and endpoints update metrics (they hold
// it), which the registry must hold (metrics::NewRegistry(metrics)), so that
// "GET /metrics" shows what they count; a registry without them is refused.
// The version service and the rendering service answer
// the version routes; the rendering service renders "GET /render" and
// exports "GET /render/csv", each behind the access checks and an admission
// limiter over the memory tracker (processes) and rate_limit_cfg, or the
// limiter given (one the caller also asks before it starts browsers ahead
// of need). The limiter is shared by both render routes: one count of
// running renders. Only builds; nothing is served.
base::Result<Handler> NewHandler(std::shared_ptr<metrics::Registry> registry,
                                 std::shared_ptr<metrics::ProgramMetrics> metrics,
                                 std::shared_ptr<const service::ProcessStatService> processes,
                                 std::shared_ptr<service::VersionService> versions,
                                 std::shared_ptr<const service::BrowserService> browser,
                                 const config::ServerConfig& server_cfg,
                                 const config::RateLimitConfig& rate_limit_cfg,
                                 std::shared_ptr<middleware::Limiter> limiter = nullptr);
// Whether the handler NewHandler gives a request never blocks, so that the
// server may run it on the I/O thread that read the request instead of
// handing it to a handler thread: the health probe ("GET /healthz", which
// writes two bytes). Everything else may wait for a browser, the memory
// figures or a slow log, and runs on the handler pool.
bool NeverBlocks(const Request& r);

}  // namespace pixtrand::api
