#include "traces/global.h"

#include <atomic>

namespace pixtrand::traces {
namespace {

std::atomic<std::shared_ptr<TracerProvider>>& providerSlot() {
  static auto* const slot = new std::atomic<std::shared_ptr<TracerProvider>>();
  return *slot;
}

std::atomic<std::shared_ptr<const TextMapPropagator>>& propagatorSlot() {
  static auto* const slot = new std::atomic<std::shared_ptr<const TextMapPropagator>>();
  return *slot;
}

}  // namespace

void SetTracerProvider(std::shared_ptr<TracerProvider> provider) {
  providerSlot().store(std::move(provider));
}

std::shared_ptr<TracerProvider> GetTracerProvider() { return providerSlot().load(); }

std::shared_ptr<const Tracer> GlobalTracer(std::string_view name) {
  auto provider = GetTracerProvider();
  return provider ? provider->GetTracer(name) : NoopTracer();
}

void SetTextMapPropagator(std::shared_ptr<const TextMapPropagator> propagator) {
  propagatorSlot().store(std::move(propagator));
}

std::shared_ptr<const TextMapPropagator> GetTextMapPropagator() {
  auto p = propagatorSlot().load();
  if (p) return p;
  static const auto* const noop =
      new std::shared_ptr<const TextMapPropagator>(std::make_shared<NoopPropagator>());
  return *noop;
}

}  // namespace pixtrand::traces
