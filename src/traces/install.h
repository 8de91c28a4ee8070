// InstalledTracerProvider: a trace provider put in place for the `server`
// command, and taken down again on every way out of it.
//
// Installing stores the provider in a child of the run scope (so
// TracerFromContext finds it in every request's scope), makes it the
// process-wide provider and W3C Trace Context the process-wide propagator.
// The destructor flushes and shuts the provider down under a fresh time
// limit (kTracerShutdownLimit) in a scope that keeps the run scope's values
// but not its cancellation: after a termination signal the run scope has
// ended, yet the spans of the requests drained during the shut-down still
// go out, and an unreachable receiver costs at most the limit (and the
// processor's short stop grace). Then the process-wide provider and
// propagator are reset and the provider is released: that joins its
// exporter thread and frees the exporter, whose library threads (gRPC's)
// end with it, so none of them runs while the process exits. Should the
// exporter thread still run after the limit (an export that ignores its
// cancellation), the provider is kept instead, and ExporterLeftRunning()
// tells the program's entry to end the process without tearing down what
// that thread still uses. Without a provider (tracing off) nothing is
// installed and ctx() is the run scope itself. Owned by the start-up's
// thread; not copyable.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/duration.h"
#include "traces/provider.h"

namespace pixtrand::traces {

inline constexpr base::Duration kTracerShutdownLimit = std::chrono::seconds(3);

// True once an installed provider's shut-down left its exporter thread
// running. The process must then end without running static destructors
// (std::_Exit with its status, after flushing its output): that thread, or
// the exporter's library threads, could still reach what they destroy.
bool ExporterLeftRunning();

class InstalledTracerProvider {
 public:
  InstalledTracerProvider(const base::Context& run_scope, std::shared_ptr<TracerProvider> provider,
                          base::Duration shutdown_limit = kTracerShutdownLimit);
  ~InstalledTracerProvider();
  InstalledTracerProvider(const InstalledTracerProvider&) = delete;
  InstalledTracerProvider& operator=(const InstalledTracerProvider&) = delete;

  // The scope to serve under: the run scope, holding the provider if any.
  const base::Context& ctx() const { return ctx_; }

 private:
  std::shared_ptr<TracerProvider> provider_;
  base::Context ctx_;
  base::Duration shutdown_limit_;
};

}  // namespace pixtrand::traces
