// TestService: the service's request handler over real parts, assembled as
// the server command assembles them: a fresh set of metrics and a registry
// of its own over them, a memory tracker, a version service and a
// rendering service with the default browser ("chromium"). Nothing
// process-wide is touched, so tests can assert on the metrics they hold.
// For tests and benchmarks; built once, then only read.
#pragma once

#include <memory>

#include "api/handler.h"
#include "base/error.h"
#include "config/rate_limit_config.h"
#include "config/server_config.h"
#include "metrics/catalogue.h"
#include "metrics/registry.h"
#include "service/browser_service.h"
#include "service/process_stat.h"
#include "service/version.h"

namespace pixtrand::api::testing {

class TestService {
 public:
  explicit TestService(config::RateLimitConfig rate_cfg = {});

  // NewHandler over the parts below, with server_cfg.
  base::Result<Handler> NewHandler(const config::ServerConfig& server_cfg = {}) const;

  const config::RateLimitConfig rateLimit;
  const std::shared_ptr<metrics::ProgramMetrics> metrics;
  const std::shared_ptr<metrics::Registry> registry;
  const std::shared_ptr<service::ProcessStatService> processes;
  const std::shared_ptr<service::VersionService> versions;
  const std::shared_ptr<service::BrowserService> browser;
};

}  // namespace pixtrand::api::testing
