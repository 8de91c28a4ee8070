#include "traces/sampler.h"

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
    if (!p.parent.IsValid()) return root_->ShouldSample(p);
    return p.parent.IsSampled() ? SamplingDecision::kRecordAndSample : SamplingDecision::kDrop;
  }
  std::string Description() const override { return "ParentBased{root:" + root_->Description() + "}"; }

 private:
  std::shared_ptr<const Sampler> root_;
};

}  // namespace

std::shared_ptr<const Sampler> AlwaysOn() { return std::make_shared<alwaysOn>(); }
std::shared_ptr<const Sampler> AlwaysOff() { return std::make_shared<alwaysOff>(); }
std::shared_ptr<const Sampler> ParentBased(std::shared_ptr<const Sampler> root) {
  return std::make_shared<parentBased>(root ? std::move(root) : AlwaysOn());
}

}  // namespace pixtrand::traces
