#include "api/handler.h"

#include <stdexcept>

#include "api/endpoints/csv.h"
#include "api/endpoints/health.h"
#include "api/endpoints/render.h"
#include "api/endpoints/versions.h"
#include "api/http/error_reply.h"
#include "api/http/status.h"
#include "api/middleware/auth_token.h"
#include "api/middleware/limiter.h"
#include "api/middleware/recovery.h"
#include "api/middleware/request_logger.h"
#include "api/middleware/request_metrics.h"
#include "api/middleware/tracing.h"
#include "api/middleware/trusted_url.h"
#include "api/server/router.h"
#include "metrics/catalogue.h"
#include "metrics/exposition.h"
#include "metrics/registry.h"
#include "service/browser_service.h"
#include "service/process_stat.h"
#include "service/version.h"

namespace pixtrand::api {
namespace {

// The text exposition of the registry.
Handler metricsHandler(std::shared_ptr<const metrics::ExpositionHandler> exposition) {
  return [exposition = std::move(exposition)](ResponseWriter& w, Request&) {
    auto text = exposition->Gather();
    // The text is gathered before any header or status is set, so a failure can still be answered
    // with a 500.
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

// The chain of a render route, outermost first: the token check, the URL
// check, the admission limiter (one for every render route, so they share
// its count of running requests), the in-flight gauge, then the endpoint.
Handler renderRoute(const std::shared_ptr<metrics::ProgramMetrics>& metrics,
                    const config::ServerConfig& server_cfg, middleware::Limiter& limiter, Handler endpoint) {
  return middleware::RequireAuthToken(
      metrics, server_cfg.AuthTokens,
      middleware::TrustedURL(metrics,
                             limiter.Limit(middleware::InFlightMetrics(metrics, std::move(endpoint)))));
}

// Whether registry exposes metrics (one of them stands for the set: the
// registry holds a set whole or not at all).
bool holds(const metrics::Registry& registry, const metrics::ProgramMetrics& metrics) {
  return registry.Find("http_request_duration").get() == &metrics.http_request_duration;
}

}  // namespace

bool NeverBlocks(const Request& r) { return r.Path() == "/healthz"; }

base::Result<Handler> NewHandler(std::shared_ptr<metrics::Registry> registry,
                                 std::shared_ptr<metrics::ProgramMetrics> metrics,
                                 std::shared_ptr<const service::ProcessStatService> processes,
                                 std::shared_ptr<service::VersionService> versions,
                                 std::shared_ptr<const service::BrowserService> browser,
                                 const config::ServerConfig& server_cfg,
                                 const config::RateLimitConfig& rate_limit_cfg,
                                 std::shared_ptr<middleware::Limiter> limiter) {
  if (!registry || !metrics) return base::Fail("no metrics registry or metrics given");
  if (!holds(*registry, *metrics))
    return base::Fail("the metrics registry does not hold the handler's metrics");
  if (!versions || !browser) return base::Fail("no version or rendering service given");
  // One limiter for every render route.
  if (!limiter) {
    try {
      limiter = middleware::NewRateLimiter(metrics, std::move(processes), rate_limit_cfg);
    } catch (const std::exception& e) {
      return base::Fail(std::string("failed to create rate limiter: ") + e.what());
    }
  }

  std::shared_ptr<const metrics::ExpositionHandler> exposition;
  try {
    exposition = std::make_shared<const metrics::ExpositionHandler>(registry);
  } catch (const std::exception& e) {
    return base::Fail(std::string("failed to create metrics handler: ") + e.what());
  }

  // The routes, in the order of the route table. Both render routes go
  // through renderRoute with the same limiter.
  const RenderDeps render{.metrics = metrics, .browser = browser};
  auto router = std::make_shared<Router>();
  const std::pair<const char*, Handler> routes[] = {
      {"GET /", HandleGetGreeting},
      {"GET /metrics", middleware::TracingFor(kMetricsSpanName, metricsHandler(std::move(exposition)))},
      {"GET /healthz", HandleGetHealthz},
      {"GET /version", HandleGetVersion(versions, browser)},
      {"GET /render", renderRoute(metrics, server_cfg, *limiter, HandleGetRender(render))},
      {"GET /render/csv", renderRoute(metrics, server_cfg, *limiter, HandleGetRenderCSV(render))},
      {"GET /render/version", HandleGetRenderVersion(versions)},
  };
  for (const auto& [pattern, handler] : routes) {
    if (auto st = router->Handle(pattern, handler); !st) return base::Fail(st.error());
  }

  // The request-wide wrappers, from the outermost: Tracing, Recovery,
  // RequestLogger, RequestMetrics.
  return middleware::Tracing(middleware::Recovery(
      metrics,
      middleware::RequestLogger(middleware::RequestMetrics(metrics, RouterHandler(std::move(router))))));
}

}  // namespace pixtrand::api
