/*
 * Starts a span with the tracer found in the request's context and hands it to the private
 * constructor, which installs its scope.
 */
#include "api/middleware/request_scope.h"

#include "traces/tracer_lookup.h"

namespace pixtrand::api::middleware {
namespace {

traces::StartedSpan start(const Request& r, std::string name) {
  return traces::TracerFromContext(r.Context(), traces::kMiddlewareTracerName)
      ->Start(r.Context(), std::move(name));
}

}  // namespace

SpanScope::SpanScope(Request& r, std::string name) : SpanScope(r, start(r, std::move(name))) {}

}  // namespace pixtrand::api::middleware
