// Collector: anything that contributes metric families to a Registry.
//
// A collector describes the families it produces up front (Describe), so the
// registry can refuse invalid or conflicting names when the collector is
// registered rather than when a scrape finds a duplicate. Collect must return
// only described families. Implementations must be safe to call from any
// thread while their metrics are being updated.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>
#include <prometheus/metric_type.h>

#include <string>
#include <vector>

namespace pixtrand::metrics {

// The identity of one metric family.
struct Desc {
  std::string name;
  prometheus::MetricType type = prometheus::MetricType::Untyped;
  std::string help;
};

class Collector : public prometheus::Collectable {
 public:
  // The families this collector produces, whether or not they have series yet.
  virtual std::vector<Desc> Describe() const = 0;
};

}  // namespace pixtrand::metrics
