// Fixtures of the wrapper tests: the request-wide chain around a router of
// test routes, and a handler that writes a fixed reply. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/middleware/recovery.h"
#include "api/middleware/request_logger.h"
#include "api/middleware/request_metrics.h"
#include "api/middleware/tracing.h"
#include "api/server/router.h"
#include "metrics/catalogue.h"

namespace pixtrand::api::middleware::testing {

// The four request-wide layers around a router, as NewHandler builds them,
// updating m.
inline Handler chain(Handler router,
                     std::shared_ptr<metrics::ProgramMetrics> m = metrics::NewProgramMetrics()) {
  return Tracing(Recovery(m, RequestLogger(RequestMetrics(m, std::move(router)))));
}

inline Handler routes(std::vector<std::pair<std::string, Handler>> table) {
  auto router = std::make_shared<Router>();
  for (auto& [pattern, h] : table) EXPECT_TRUE(router->Handle(pattern, std::move(h)));
  return RouterHandler(std::move(router));
}

inline Handler writes(int status, std::string body = "") {
  return [status, body](ResponseWriter& w, Request&) {
    w.WriteHeader(status);
    if (!body.empty()) (void)w.Write(body);
  };
}

}  // namespace pixtrand::api::middleware::testing
