/*
 * Builds the parts a request handler needs, each from those made before it, and passes them to
 * api::NewHandler.
 */
#include "api/test_service.h"

#include <utility>

namespace pixtrand::api::testing {

// Members are initialized in declaration order, which this relies on: the registry needs metrics,
// and the browser needs processes. rate_cfg is moved from first, so later parts read the rateLimit
// member.
TestService::TestService(config::RateLimitConfig rate_cfg)
    : rateLimit(std::move(rate_cfg)),
      metrics(metrics::NewProgramMetrics()),
      registry(metrics::NewRegistry(metrics)),
      processes(std::make_shared<service::ProcessStatService>(rateLimit, metrics)),
      versions(std::make_shared<service::VersionService>()),
      browser(std::make_shared<service::BrowserService>(processes, config::BrowserConfig{.Path = "chromium"},
                                                        service::BrowserServiceOptions{.metrics = metrics})) {
}

base::Result<Handler> TestService::NewHandler(const config::ServerConfig& server_cfg) const {
  // Qualified, because the plain name would find this member function.
  return api::NewHandler(registry, metrics, processes, versions, browser, server_cfg, rateLimit);
}

}  // namespace pixtrand::api::testing
