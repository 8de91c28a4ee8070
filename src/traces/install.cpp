#include "traces/install.h"

#include "base/log.h"
#include "traces/global.h"
#include "traces/propagation.h"
#include "traces/tracer_lookup.h"

namespace pixtrand::traces {

InstalledTracerProvider::InstalledTracerProvider(const base::Context& run_scope,
                                                 std::shared_ptr<TracerProvider> provider,
                                                 base::Duration shutdown_limit)
    : provider_(std::move(provider)), ctx_(run_scope), shutdown_limit_(shutdown_limit) {
  if (!provider_) return;
  ctx_ = WithTracerProvider(run_scope, provider_);
  SetTracerProvider(provider_);
  SetTextMapPropagator(std::make_shared<TraceContextPropagator>());
}

InstalledTracerProvider::~InstalledTracerProvider() {
  if (!provider_) return;
  auto limit = base::WithTimeout(base::WithoutCancel(ctx_), shutdown_limit_);
  if (auto st = provider_->Shutdown(limit.ctx); !st) {
    base::log::Default().Warn(ctx_, "failed to shut down the trace provider; queued spans were dropped",
                              {{"err", st.error().Message()}});
  }
  limit.cancel();
  SetTracerProvider(nullptr);
  SetTextMapPropagator(nullptr);
}

}  // namespace pixtrand::traces
