#include "traces/global.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace pixtrand::traces {
namespace {

std::atomic<std::shared_ptr<TracerProvider>>& providerSlot() {
  static auto* const slot = new std::atomic<std::shared_ptr<TracerProvider>>();
  return *slot;
}

// Whether a provider may be set: while none is (tracing off), a read does
// not touch the shared handle, whose load locks it.
std::atomic<bool>& providerSet() {
  static auto* const set = new std::atomic<bool>(false);
  return *set;
}

// Every request task reads the propagator twice, so a read is one atomic
// load of a pointer: no lock and no reference count written by all of them.
// For that, every propagator once set is kept until the process ends (start-
// up sets one; bounded by the number of distinct propagators ever set), and
// readers get a handle that does not own it.
struct propagatorSlot {
  std::mutex mu;
  std::vector<std::shared_ptr<const TextMapPropagator>> kept;
  std::atomic<const TextMapPropagator*> current{nullptr};
  const std::shared_ptr<const TextMapPropagator> noop = std::make_shared<NoopPropagator>();
};

propagatorSlot& propagators() {
  static auto* const slot = new propagatorSlot();
  return *slot;
}

std::shared_ptr<const TextMapPropagator> unowned(const TextMapPropagator* p) {
  return std::shared_ptr<const TextMapPropagator>(std::shared_ptr<const TextMapPropagator>(), p);
}

}  // namespace

void SetTracerProvider(std::shared_ptr<TracerProvider> provider) {
  if (provider) providerSet().store(true);
  providerSlot().store(std::move(provider));
}

std::shared_ptr<TracerProvider> GetTracerProvider() {
  if (!providerSet().load(std::memory_order_acquire)) return nullptr;
  return providerSlot().load();
}

std::shared_ptr<const Tracer> GlobalTracer(std::string_view name) {
  auto provider = GetTracerProvider();
  return provider ? provider->GetTracer(name) : NoopTracer();
}

void SetTextMapPropagator(std::shared_ptr<const TextMapPropagator> propagator) {
  auto& slot = propagators();
  std::lock_guard lock(slot.mu);
  if (propagator && std::ranges::none_of(slot.kept, [&](const auto& p) { return p.get() == propagator.get(); })) {
    slot.kept.push_back(propagator);
  }
  slot.current.store(propagator.get(), std::memory_order_release);
}

std::shared_ptr<const TextMapPropagator> GetTextMapPropagator() {
  auto& slot = propagators();
  const TextMapPropagator* p = slot.current.load(std::memory_order_acquire);
  return unowned(p != nullptr ? p : slot.noop.get());
}

}  // namespace pixtrand::traces
