// NewHandler assembles the service's whole HTTP surface: the routes and
// their wrappers (the Handler and Middleware types are in http_handler.h).
//
// The handler it returns is built once at start-up and called concurrently
// from many request tasks; it keeps no per-request state of its own.
#pragma once

#include <memory>
#include <string_view>

#include "api/http_handler.h"
#include "base/error.h"
#include "config/rate_limit_config.h"
#include "config/server_config.h"

namespace pixtrand::metrics {
class Registry;
}
namespace pixtrand::service {
class VersionService;
}

namespace pixtrand::api {

// The span around the metrics exposition of "GET /metrics".
inline constexpr std::string_view kMetricsSpanName = "ExpositionHandler";

// The request handler of the service: the router with the routes of the
// route table, in the table's order, inside the request-wide wrappers
// (outermost first: Tracing, Recovery, RequestLogger, RequestMetrics). The
// registry is gathered at "GET /metrics" and also receives the exposition's
// own error counter. Only builds; nothing is served.
base::Result<Handler> NewHandler(std::shared_ptr<metrics::Registry> registry,
                                 std::shared_ptr<service::VersionService> versions,
                                 const config::ServerConfig& server_cfg,
                                 const config::RateLimitConfig& rate_limit_cfg);
// The same over a fresh metrics::NewRegistry() and without version service,
// for tests.
base::Result<Handler> NewHandler(const config::ServerConfig& server_cfg,
                                 const config::RateLimitConfig& rate_limit_cfg);

}  // namespace pixtrand::api
