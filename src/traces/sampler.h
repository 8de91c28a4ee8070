// Samplers decide, when a span starts, whether it records and is exported.
// The default is ParentBased(AlwaysOn()): a root span is sampled; a child
// follows its parent's sampled flag. SamplerFromEnv honours the standard
// OTEL_TRACES_SAMPLER and OTEL_TRACES_SAMPLER_ARG variables. Samplers are
// immutable; thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "traces/attribute.h"
#include "traces/env.h"
#include "traces/span.h"
#include "traces/span_context.h"

namespace pixtrand::traces {

enum class SamplingDecision {
  kDrop,             // not recorded, not sampled
  kRecordOnly,       // recorded (processors see it), not sampled (not exported)
  kRecordAndSample,  // recorded and exported
};

struct SamplingParameters {
  const SpanContext& parent;  // invalid for a root span
  const TraceID& trace_id;
  std::string_view name;
  SpanKind kind;
  const Attributes& attributes;
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual SamplingDecision ShouldSample(const SamplingParameters& p) const = 0;
  virtual std::string Description() const = 0;
};

std::shared_ptr<const Sampler> AlwaysOn();
std::shared_ptr<const Sampler> AlwaysOff();
// Follows a valid parent's sampled flag; asks root for spans without one.
std::shared_ptr<const Sampler> ParentBased(std::shared_ptr<const Sampler> root);
// Samples the given fraction of traces, decided by the trace identifier
// alone (so every service of a trace decides alike). ratio >= 1 samples all,
// ratio <= 0 none.
std::shared_ptr<const Sampler> TraceIDRatioBased(double ratio);

// The sampler that OTEL_TRACES_SAMPLER names: always_on, always_off,
// traceidratio, parentbased_always_on (the default when unset),
// parentbased_always_off or parentbased_traceidratio; the ratio comes from
// OTEL_TRACES_SAMPLER_ARG (default 1). An unknown name or a ratio outside
// [0, 1] is logged at warn level and the default is used instead.
std::shared_ptr<const Sampler> SamplerFromEnv(const Env& env);

}  // namespace pixtrand::traces
