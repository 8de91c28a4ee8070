// TracerProvider: the tracing core. It hands out one tracer per
// instrumentation scope name; their spans record when sampled, and every
// recording span is passed to the provider's span processors when it starts
// and when it ends. The provider also holds the resource that identifies the
// service to exporters.
//
// Created once at start-up (the OTLP set-up builds one with a batching
// processor) and shared by every request; tracers keep what they need alive,
// so a tracer or span may outlive the provider handle. After Shutdown the
// tracers start non-recording spans, and spans that end are no longer passed
// on. Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "traces/ids.h"
#include "traces/processor.h"
#include "traces/resource.h"
#include "traces/sampler.h"
#include "traces/tracer.h"

namespace pixtrand::traces {

struct TracerProviderOptions {
  std::vector<std::shared_ptr<SpanProcessor>> processors{};
  Resource resource{};
  std::shared_ptr<const Sampler> sampler{};     // default ParentBased(AlwaysOn())
  std::shared_ptr<IDGenerator> id_generator{};  // default RandomIDGenerator
};

class TracerProvider {
 public:
  explicit TracerProvider(TracerProviderOptions opts);
  ~TracerProvider();
  TracerProvider(const TracerProvider&) = delete;
  TracerProvider& operator=(const TracerProvider&) = delete;

  // The tracer of the scope name (the same object for the same name).
  std::shared_ptr<const Tracer> GetTracer(std::string_view name);

  // Flushes every processor; the first failure is returned.
  base::Status ForceFlush(const base::Context& ctx);
  // Shuts every processor down (once); the first failure is returned, or
  // the first that wraps ErrExporterStillRunning (batch_processor.h): then a
  // processor's thread still runs and the provider must not be destroyed.
  base::Status Shutdown(const base::Context& ctx);

  struct State;

 private:
  friend struct TracerProviderTestPeer;
  const Resource& resource() const;

  struct Tracers;
  std::shared_ptr<State> state_;
  std::unique_ptr<Tracers> tracers_;
};

}  // namespace pixtrand::traces
