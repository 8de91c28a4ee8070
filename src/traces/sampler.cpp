/*
 * Implements the sampling policies and picks one from the environment. The policies hold no
 * mutable state, so one instance can serve concurrent span starts. The parent-based policy wraps
 * another and consults it only for spans without a valid parent; the ratio policy compares part of
 * the trace identifier with a precomputed bound. The factory functions normalise their arguments
 * before constructing, and the classes rely on that.
 */
#include "traces/sampler.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/log.h"

namespace pixtrand::traces {
namespace {

class alwaysOn final : public Sampler {
 public:
  SamplingDecision ShouldSample(const SamplingParameters&) const override {
    return SamplingDecision::kRecordAndSample;
  }
  std::string Description() const override { return "AlwaysOnSampler"; }
};

class alwaysOff final : public Sampler {
 public:
  SamplingDecision ShouldSample(const SamplingParameters&) const override { return SamplingDecision::kDrop; }
  std::string Description() const override { return "AlwaysOffSampler"; }
};

class parentBased final : public Sampler {
 public:
  explicit parentBased(std::shared_ptr<const Sampler> root) : root_(std::move(root)) {}
  SamplingDecision ShouldSample(const SamplingParameters& p) const override {
    // The root's answer is passed through unchanged, kRecordOnly included.
    if (!p.parent.IsValid()) return root_->ShouldSample(p);
    return p.parent.IsSampled() ? SamplingDecision::kRecordAndSample : SamplingDecision::kDrop;
  }
  std::string Description() const override { return "ParentBased{root:" + root_->Description() + "}"; }

 private:
  std::shared_ptr<const Sampler> root_;
};

class traceIDRatio final : public Sampler {
 public:
  // Needs 0 <= ratio < 1, which TraceIDRatioBased ensures: converting a negative double to an
  // unsigned integer is undefined. A ratio of 0.25 gives 2^61; 0 gives a bound that nothing is
  // below.
  explicit traceIDRatio(double ratio)
      : ratio_(ratio), bound_(static_cast<uint64_t>(ratio * static_cast<double>(uint64_t{1} << 63))) {}
  SamplingDecision ShouldSample(const SamplingParameters& p) const override {
    // The last eight bytes of the trace identifier, as a big-endian number
    // without its top bit, below ratio * 2^63.
    uint64_t x = 0;
    // Byte 8 ends up most significant. With ratio 0.25, bytes 3f ff ... ff shift to just under
    // 2^61 and are sampled, while 40 00 ... 00 gives exactly 2^61 and is dropped.
    for (size_t i = 8; i < 16; ++i) x = x << 8 | p.trace_id.bytes[i];
    return (x >> 1) < bound_ ? SamplingDecision::kRecordAndSample : SamplingDecision::kDrop;
  }
  std::string Description() const override {
    char buf[64];
    std::snprintf(buf, sizeof buf, "TraceIDRatioBased{%g}", ratio_);
    return buf;
  }

 private:
  double ratio_;
  uint64_t bound_;
};

}  // namespace

std::shared_ptr<const Sampler> TraceIDRatioBased(double ratio) {
  if (!(ratio < 1)) return AlwaysOn();  // also NaN, refused earlier by SamplerFromEnv
  return std::make_shared<traceIDRatio>(ratio < 0 ? 0 : ratio);
}

std::shared_ptr<const Sampler> SamplerFromEnv(const Env& env) {
  const auto name = env.Lookup("OTEL_TRACES_SAMPLER");
  if (!name) return ParentBased(AlwaysOn());
  // A lambda, so that the argument is read, and warned about, only when a ratio sampler is named.
  auto ratio = [&]() -> double {
    const auto arg = env.Lookup("OTEL_TRACES_SAMPLER_ARG");
    if (!arg) return 1.0;
    double v = 0;
    const auto [end, ec] = std::from_chars(arg->data(), arg->data() + arg->size(), v);
    // from_chars stops at the first character it cannot use, so the end check refuses "0.5x". It
    // does accept "nan", which the negated range test catches.
    if (ec != std::errc() || end != arg->data() + arg->size() || !(v >= 0 && v <= 1)) {
      base::log::Warn("invalid OTEL_TRACES_SAMPLER_ARG, sampling every trace", {{"value", *arg}});
      return 1.0;
    }
    return v;
  };
  if (*name == "always_on") return AlwaysOn();
  if (*name == "always_off") return AlwaysOff();
  if (*name == "traceidratio") return TraceIDRatioBased(ratio());
  if (*name == "parentbased_always_on") return ParentBased(AlwaysOn());
  if (*name == "parentbased_always_off") return ParentBased(AlwaysOff());
  if (*name == "parentbased_traceidratio") return ParentBased(TraceIDRatioBased(ratio()));
  base::log::Warn("unsupported OTEL_TRACES_SAMPLER, using parentbased_always_on", {{"value", *name}});
  return ParentBased(AlwaysOn());
}

std::shared_ptr<const Sampler> AlwaysOn() { return std::make_shared<alwaysOn>(); }
std::shared_ptr<const Sampler> AlwaysOff() { return std::make_shared<alwaysOff>(); }
std::shared_ptr<const Sampler> ParentBased(std::shared_ptr<const Sampler> root) {
  // Replacing a null root here lets parentBased dereference root_ without a check.
  return std::make_shared<parentBased>(root ? std::move(root) : AlwaysOn());
}

}  // namespace pixtrand::traces
