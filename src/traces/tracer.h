// Tracer: starts spans for one instrumentation scope (the tracer's name).
//
//   auto [ctx, span] = traces::TracerFromContext(parent, kServiceTracerName)
//                          ->Start(parent, "BrowserService.Render");
//   ... work under ctx; span->SetStatus(...); span ends when it goes out of scope.
//
// The new span is a child of the span that the parent scope carries (if any)
// and is carried by the returned scope. The no-op tracer starts spans that
// record nothing: they carry the parent's span context if it has a valid one
// (so propagation keeps working), otherwise an invalid one.
// Tracers are immutable and safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "traces/span.h"

namespace pixtrand::traces {

struct StartOptions {
  SpanKind kind = SpanKind::kInternal;
  Attributes attributes{};
  std::optional<SystemTime> start_time{};
  // Ignore the parent scope's span: start a new trace.
  bool new_root = false;
};

struct StartedSpan {
  base::Context ctx;  // the parent scope plus the new span
  ScopedSpan span;    // ends the span on every way out
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  virtual StartedSpan Start(const base::Context& parent, std::string name, StartOptions opts = {}) const = 0;
};

// The shared no-op tracer.
std::shared_ptr<const Tracer> NoopTracer();

}  // namespace pixtrand::traces
