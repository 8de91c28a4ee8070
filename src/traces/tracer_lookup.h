// Tracer lookup by scope: the trace provider lives in the server's root
// scope, and every component takes its tracer from the scope of the work at
// hand. A scope that does not derive from one made by WithTracerProvider
// (tracing off, or work outside the server) yields the no-op tracer; there
// is deliberately no fall-back to the process-wide provider.
// Thread-safe: lookups only read immutable scopes.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "traces/provider.h"
#include "traces/tracer.h"

namespace pixtrand::traces {

// Instrumentation scope names of the program's tracers.
inline constexpr std::string_view kServiceTracerName = "pixtrand/pkg/service";
inline constexpr std::string_view kAPITracerName = "pixtrand/pkg/api";
inline constexpr std::string_view kMiddlewareTracerName = "pixtrand/pkg/api/middleware";

// A child scope holding the provider under the package's private key.
base::Context WithTracerProvider(const base::Context& parent, std::shared_ptr<TracerProvider> provider);

// The provider's tracer of that name when the scope or an ancestor holds a
// provider; otherwise the no-op tracer.
std::shared_ptr<const Tracer> TracerFromContext(const base::Context& ctx, std::string_view name);

}  // namespace pixtrand::traces
