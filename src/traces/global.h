// The process-wide trace provider and propagator.
//
// Start-up sets both once, before any request task exists, when tracing is
// on; with tracing off there is no provider and the propagator is a no-op.
// Most code must not use the process-wide provider: it takes its tracer from
// the scope of the work at hand (TracerFromContext). The HTTP server
// instrumentation and the propagation of trace context use these.
// Every propagator once set is kept until the process ends (so that reading
// it, twice per request, writes no shared reference count); the handle that
// GetTextMapPropagator returns does not own it. Thread-safe.
#pragma once

#include <memory>
#include <string_view>

#include "traces/propagation.h"
#include "traces/provider.h"
#include "traces/tracer.h"

namespace pixtrand::traces {

void SetTracerProvider(std::shared_ptr<TracerProvider> provider);
// The process-wide provider, or null.
std::shared_ptr<TracerProvider> GetTracerProvider();
// The process-wide provider's tracer of that name, or the no-op tracer.
std::shared_ptr<const Tracer> GlobalTracer(std::string_view name);

void SetTextMapPropagator(std::shared_ptr<const TextMapPropagator> propagator);
// The process-wide propagator; never null (a no-op until set).
std::shared_ptr<const TextMapPropagator> GetTextMapPropagator();

}  // namespace pixtrand::traces
