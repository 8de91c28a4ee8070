// RenderDeps: what both render endpoints, HandleGetRender (render.h) and
// HandleGetRenderCSV (csv.h), are built over: the program's metrics, where
// each observes the duration of its renders, and the shared, read-only
// rendering service. NewHandler builds one for both; neither pointer may be
// null. A plain value; the endpoints keep their own copy.
#pragma once

#include <memory>

namespace pixtrand::metrics {
class ProgramMetrics;
}
namespace pixtrand::service {
class BrowserService;
}

namespace pixtrand::api {

struct RenderDeps {
  std::shared_ptr<metrics::ProgramMetrics> metrics;
  std::shared_ptr<const service::BrowserService> browser;
};

}  // namespace pixtrand::api
