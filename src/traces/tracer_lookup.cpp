#include "traces/tracer_lookup.h"

namespace pixtrand::traces {
namespace {

// The provider is stored under the address of this object; no other
// component can name it, so none can read or overwrite the entry.
struct tracerProviderContextKey {};
const tracerProviderContextKey kProviderKey{};

}  // namespace

base::Context WithTracerProvider(const base::Context& parent, std::shared_ptr<TracerProvider> provider) {
  return base::WithValue(parent, &kProviderKey, std::move(provider));
}

std::shared_ptr<const Tracer> TracerFromContext(const base::Context& ctx, std::string_view name) {
  const auto* provider = ctx.Get<std::shared_ptr<TracerProvider>>(&kProviderKey);
  if (provider == nullptr || !*provider) return NoopTracer();
  return (*provider)->GetTracer(name);
}

}  // namespace pixtrand::traces
