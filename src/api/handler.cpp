#include "api/handler.h"

#include <stdexcept>

#include "api/endpoints.h"
#include "api/error_reply.h"
#include "api/middleware/recovery.h"
#include "api/middleware/request_logger.h"
#include "api/middleware/request_metrics.h"
#include "api/middleware/tracing.h"
#include "api/router.h"
#include "api/status.h"
#include "api/version_endpoints.h"
#include "metrics/exposition.h"
#include "metrics/registry.h"
#include "service/browser_service.h"
#include "service/version.h"

namespace pixtrand::api {
namespace {

// The text exposition of the registry.
Handler metricsHandler(std::shared_ptr<const metrics::ExpositionHandler> exposition) {
  return [exposition = std::move(exposition)](ResponseWriter& w, Request&) {
    auto text = exposition->Gather();
    if (!text) {
      Error(w, "An error has occurred while serving metrics:\n\n" + text.error().Message(),
            kStatusInternalServerError);
      return;
    }
    w.Header().set(boost::beast::http::field::content_type, exposition->ContentType());
    w.WriteHeader(kStatusOK);
    (void)w.Write(*text);
  };
}

}  // namespace

base::Result<Handler> NewHandler(const config::ServerConfig& server_cfg,
                                 const config::RateLimitConfig& rate_limit_cfg,
                                 std::shared_ptr<metrics::Registry> registry) {
  return NewHandler(registry ? std::move(registry) : metrics::NewRegistry(),
                    std::make_shared<service::VersionService>(),
                    service::NewBrowserService(nullptr, config::BrowserConfig{.Path = "chromium"}),
                    server_cfg, rate_limit_cfg);
}

base::Result<Handler> NewHandler(std::shared_ptr<metrics::Registry> registry,
                                 std::shared_ptr<service::VersionService> versions,
                                 std::shared_ptr<const service::BrowserService> browser,
                                 [[maybe_unused]] const config::ServerConfig& server_cfg,
                                 [[maybe_unused]] const config::RateLimitConfig& rate_limit_cfg) {
  if (!registry) return base::Fail("no metrics registry given");
  if (!versions || !browser) return base::Fail("no version or rendering service given");
  // The admission limiter (NewRateLimiter over the memory tracker and
  // rate_limit_cfg, failing with "failed to create rate limiter: %w") is
  // created first; the two render routes share it.

  std::shared_ptr<const metrics::ExpositionHandler> exposition;
  try {
    exposition = std::make_shared<const metrics::ExpositionHandler>(registry);
  } catch (const std::exception& e) {
    return base::Fail(std::string("failed to create metrics handler: ") + e.what());
  }

  // The routes, in the order of the route table. The chains still to come,
  // between "GET /version" and "GET /render/version":
  //   "GET /render"         RequireAuthToken(server_cfg.AuthTokens), TrustedURL, Limit, InFlightMetrics,
  //                         HandleGetRender
  //   "GET /render/csv"     the same chain around HandleGetRenderCSV
  auto router = std::make_shared<Router>();
  const std::pair<const char*, Handler> routes[] = {
      {"GET /", HandleGetGreeting},
      {"GET /metrics", middleware::TracingFor(kMetricsSpanName, metricsHandler(std::move(exposition)))},
      {"GET /healthz", HandleGetHealthz},
      {"GET /version", HandleGetVersion(versions, browser)},
      {"GET /render/version", HandleGetRenderVersion(versions)},
  };
  for (const auto& [pattern, handler] : routes) {
    if (auto st = router->Handle(pattern, handler); !st) return base::Fail(st.error());
  }

  // The request-wide wrappers, from the outermost: Tracing, Recovery,
  // RequestLogger, RequestMetrics.
  return middleware::Tracing(middleware::Recovery(
      middleware::RequestLogger(middleware::RequestMetrics(RouterHandler(std::move(router))))));
}

}  // namespace pixtrand::api
