// The metric kinds of the program's catalogue, as collectors.
//
// Each object owns one metric family (a prometheus::Family) together with the
// family's fixed shape: name, help text, the ordered variable label names,
// constant labels and, for histograms, the bucket upper bounds.
//   - Counter, Gauge, Histogram: a family without variable labels; its single
//     series exists from construction, so it is exposed at 0 at once.
//   - CounterVec, GaugeVec, HistogramVec: a family whose series are created on
//     the first use of a label combination (WithLabelValues).
// Updates are atomic and safe from any thread; series are never removed, so
// references returned by WithLabelValues stay valid for the object's lifetime.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include <initializer_list>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/collector.h"

namespace pixtrand::metrics {

// The shape of a metric family.
struct Opts {
  std::string name{};
  std::string help{};
  std::vector<std::string> label_names{};  // variable labels, in call order
  prometheus::Labels const_labels{};       // carried by every series
};

template <class T>
class FamilyCollector : public Collector {
 public:
  FamilyCollector(const FamilyCollector&) = delete;
  FamilyCollector& operator=(const FamilyCollector&) = delete;

  const Opts& opts() const { return opts_; }
  std::vector<Desc> Describe() const override { return {{opts_.name, T::metric_type, opts_.help}}; }
  std::vector<prometheus::MetricFamily> Collect() const override { return family_.Collect(); }

 protected:
  // Throws std::invalid_argument for an invalid name or label name.
  explicit FamilyCollector(Opts opts);

  // The series for the label values (in the order of opts().label_names),
  // created with args on first use. Throws std::invalid_argument when the
  // number of values does not match the label names.
  template <class... Args>
  T& series(std::initializer_list<std::string_view> values, Args&&... args) {
    std::vector<std::string> key = keyOf(values);
    {
      std::shared_lock lock(mu_);
      if (auto it = cache_.find(key); it != cache_.end()) return *it->second;
    }
    std::unique_lock lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) return *it->second;
    prometheus::Labels labels;
    for (size_t i = 0; i < key.size(); ++i) labels.emplace(opts_.label_names[i], key[i]);
    T& metric = family_.Add(labels, std::forward<Args>(args)...);
    cache_.emplace(std::move(key), &metric);
    return metric;
  }

 private:
  std::vector<std::string> keyOf(std::initializer_list<std::string_view> values) const;

  const Opts opts_;
  prometheus::Family<T> family_;
  mutable std::shared_mutex mu_;
  std::map<std::vector<std::string>, T*, std::less<>> cache_;
};

extern template class FamilyCollector<prometheus::Counter>;
extern template class FamilyCollector<prometheus::Gauge>;
extern template class FamilyCollector<prometheus::Histogram>;

class Counter final : public FamilyCollector<prometheus::Counter> {
 public:
  explicit Counter(Opts opts);
  void Inc(double by = 1) { series_.Increment(by); }
  double Value() const { return series_.Value(); }

 private:
  prometheus::Counter& series_;
};

class Gauge final : public FamilyCollector<prometheus::Gauge> {
 public:
  explicit Gauge(Opts opts);
  void Set(double v) { series_.Set(v); }
  void Inc(double by = 1) { series_.Increment(by); }
  void Dec(double by = 1) { series_.Decrement(by); }
  double Value() const { return series_.Value(); }

 private:
  prometheus::Gauge& series_;
};

class Histogram final : public FamilyCollector<prometheus::Histogram> {
 public:
  // Throws std::invalid_argument unless buckets are strictly increasing.
  Histogram(Opts opts, std::vector<double> buckets);
  void Observe(double v) { series_.Observe(v); }
  prometheus::ClientMetric Snapshot() const { return series_.Collect(); }

 private:
  prometheus::Histogram& series_;
};

class CounterVec final : public FamilyCollector<prometheus::Counter> {
 public:
  explicit CounterVec(Opts opts);
  prometheus::Counter& WithLabelValues(std::initializer_list<std::string_view> values) {
    return series(values);
  }
};

class GaugeVec final : public FamilyCollector<prometheus::Gauge> {
 public:
  explicit GaugeVec(Opts opts);
  prometheus::Gauge& WithLabelValues(std::initializer_list<std::string_view> values) {
    return series(values);
  }
};

class HistogramVec final : public FamilyCollector<prometheus::Histogram> {
 public:
  HistogramVec(Opts opts, std::vector<double> buckets);
  prometheus::Histogram& WithLabelValues(std::initializer_list<std::string_view> values) {
    return series(values, buckets_);
  }

 private:
  const std::vector<double> buckets_;
};

}  // namespace pixtrand::metrics
