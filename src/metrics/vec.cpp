/*
 * Validates the shape of a metric family before the Prometheus library sees it, and turns label
 * values into the keys under which series are cached. The constructors depend on order: names are
 * checked first, the family is built from the stored options, and only then can a class ask for a
 * series or check its buckets. Failed checks throw std::invalid_argument.
 */
#include "metrics/vec.h"

#include <prometheus/check_names.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "base/text.h"

namespace pixtrand::metrics {
namespace {

void checkOpts(const Opts& opts, bool histogram) {
  if (!prometheus::CheckMetricName(opts.name))
    throw std::invalid_argument("invalid metric name \"" + opts.name + "\"");
  // Shared by constant and variable labels, so a name used once in each group is also refused as a
  // duplicate.
  std::set<std::string> seen;
  auto check_label = [&](const std::string& label) {
    // Histograms reserve "le" for the upper bound of a bucket; the other kinds may use it.
    if (!prometheus::CheckLabelName(label) || (histogram && label == "le")) {
      throw std::invalid_argument("invalid label name \"" + label + "\" of metric " + opts.name);
    }
    if (!seen.insert(label).second) {
      throw std::invalid_argument("duplicate label name \"" + label + "\" of metric " + opts.name);
    }
  };
  for (const auto& [label, value] : opts.const_labels) check_label(label);
  for (const auto& label : opts.label_names) check_label(label);
}

void checkBuckets(const std::vector<double>& buckets, const std::string& name) {
  // Sorting alone lets equal neighbours through: {1, 1, 2} is sorted but fails the second test,
  // {1, 3, 2} fails the first. An empty list passes.
  if (!std::is_sorted(buckets.begin(), buckets.end()) ||
      std::adjacent_find(buckets.begin(), buckets.end()) != buckets.end()) {
    throw std::invalid_argument("bucket bounds of metric " + name + " are not strictly increasing");
  }
}

}  // namespace

// The comma expression runs the check while opts is still intact, then moves it into opts_, from
// which family_ is built.
template <class T>
FamilyCollector<T>::FamilyCollector(Opts opts)
    : opts_((checkOpts(opts, T::metric_type == prometheus::MetricType::Histogram), std::move(opts))),
      family_(opts_.name, opts_.help, opts_.const_labels) {}

template <class T>
std::vector<std::string> FamilyCollector<T>::keyOf(std::initializer_list<std::string_view> values) const {
  if (values.size() != opts_.label_names.size()) {
    throw std::invalid_argument("metric " + opts_.name + " takes " +
                                std::to_string(opts_.label_names.size()) + " label values, got " +
                                std::to_string(values.size()));
  }
  std::vector<std::string> key;
  key.reserve(values.size());
  // The exposition format needs valid UTF-8; values may come from outside
  // (request paths, MIME types), so invalid bytes are replaced, not refused.
  for (std::string_view v : values) key.push_back(base::ToValidUTF8(v));
  return key;
}

template class FamilyCollector<prometheus::Counter>;
template class FamilyCollector<prometheus::Gauge>;
template class FamilyCollector<prometheus::Histogram>;

// Asks for the series with zero label values, so Opts with any label_names makes construction
// throw.
Counter::Counter(Opts opts) : FamilyCollector(std::move(opts)), series_(series({})) {}

Gauge::Gauge(Opts opts) : FamilyCollector(std::move(opts)), series_(series({})) {}

Histogram::Histogram(Opts opts, std::vector<double> buckets)
    : FamilyCollector(std::move(opts)),
      series_(series({}, (checkBuckets(buckets, this->opts().name), buckets))) {}

CounterVec::CounterVec(Opts opts) : FamilyCollector(std::move(opts)) {}

GaugeVec::GaugeVec(Opts opts) : FamilyCollector(std::move(opts)) {}

HistogramVec::HistogramVec(Opts opts, std::vector<double> buckets)
    : FamilyCollector(std::move(opts)),
      buckets_((checkBuckets(buckets, this->opts().name), std::move(buckets))) {}

}  // namespace pixtrand::metrics
