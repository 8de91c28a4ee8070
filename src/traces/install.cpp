/*
 * Ties the process-wide tracing state to the lifetime of one object. The constructor publishes the
 * provider and propagator; the destructor shuts the provider down first, then clears both, and
 * finally decides whether the provider may be destroyed. A provider that cannot be destroyed
 * without waiting moves to a list that is never freed, and a flag records this for the program's
 * entry.
 */
#include "traces/install.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "traces/global.h"
#include "traces/propagation.h"
#include "traces/tracer_lookup.h"

namespace pixtrand::traces {

InstalledTracerProvider::InstalledTracerProvider(const base::Context& run_scope,
                                                 std::shared_ptr<TracerProvider> provider,
                                                 base::Duration shutdown_limit)
    : provider_(std::move(provider)), ctx_(run_scope), shutdown_limit_(shutdown_limit) {
  // ctx_ already holds the run scope here, so without a provider it stays unchanged.
  if (!provider_) return;
  ctx_ = WithTracerProvider(run_scope, provider_);
  SetTracerProvider(provider_);
  SetTextMapPropagator(std::make_shared<TraceContextPropagator>());
}

namespace {

std::atomic<bool> g_exporter_left_running{false};

// Keeps a provider whose exporter thread still runs until the process ends:
// destroying it would wait for that thread.
void keepUntilExit(std::shared_ptr<TracerProvider> provider) {
  static std::mutex mu;
  // Allocated and never deleted, so no static destructor releases the kept providers at exit.
  static auto* const kept = new std::vector<std::shared_ptr<TracerProvider>>();
  std::lock_guard lock(mu);
  kept->push_back(std::move(provider));
  g_exporter_left_running.store(true);
}

}  // namespace

bool ExporterLeftRunning() { return g_exporter_left_running.load(); }

InstalledTracerProvider::~InstalledTracerProvider() {
  if (!provider_) return;
  base::Status st;
  {
    // The run scope may already be cancelled; deriving the limit from it directly would end the
    // shut-down before the queue is flushed.
    auto limit = base::WithTimeout(base::WithoutCancel(ctx_), shutdown_limit_);
    st = provider_->Shutdown(limit.ctx);
    limit.cancel();
  }
  SetTracerProvider(nullptr);
  SetTextMapPropagator(nullptr);
  if (st) return;
  const auto& log = base::log::Default();
  log.Warn(ctx_, "failed to shut down the trace provider; queued spans were dropped",
           {{"err", st.error().Message()}});
  // After other failures the member is destroyed as usual; here the move empties it, so the
  // destructor does not wait for the thread.
  if (base::Is(st.error(), ErrExporterStillRunning)) {
    log.Warn(ctx_, "the span exporter did not stop; the process ends without tearing down");
    keepUntilExit(std::move(provider_));
  }
}

}  // namespace pixtrand::traces
