#include "api/handler.h"

#include "api/endpoints.h"
#include "api/router.h"

namespace pixtrand::api {

base::Result<Handler> NewHandler(const config::ServerConfig& server_cfg,
                                 const config::RateLimitConfig& rate_limit_cfg) {
  return NewHandler(nullptr, server_cfg, rate_limit_cfg);
}

base::Result<Handler> NewHandler(std::shared_ptr<service::VersionService> versions,
                                 [[maybe_unused]] const config::ServerConfig& server_cfg,
                                 [[maybe_unused]] const config::RateLimitConfig& rate_limit_cfg) {
  (void)versions;
  // The admission limiter (NewRateLimiter over the memory tracker and
  // rate_limit_cfg, failing with "failed to create rate limiter: %w") is
  // created first; the two render routes share it.

  // The routes, in the order of the route table. The chains still to come:
  //   "GET /metrics"        TracingFor, the exposition handler over the registry
  //   "GET /version"        HandleGetVersion
  //   "GET /render"         RequireAuthToken(server_cfg.AuthTokens), TrustedURL, Limit, InFlightMetrics,
  //                         HandleGetRender
  //   "GET /render/csv"     the same chain around HandleGetRenderCSV
  //   "GET /render/version" HandleGetRenderVersion
  auto router = std::make_shared<Router>();
  const std::pair<const char*, Handler> routes[] = {
      {"GET /", HandleGetGreeting},
      {"GET /healthz", HandleGetHealthz},
  };
  for (const auto& [pattern, handler] : routes) {
    if (auto st = router->Handle(pattern, handler); !st) return base::Fail(st.error());
  }

  // The request-wide wrappers go around the router, innermost first:
  // RequestMetrics, RequestLogger, Recovery, Tracing.
  return RouterHandler(std::move(router));
}

}  // namespace pixtrand::api
