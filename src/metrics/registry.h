// Registry: the ordered set of collectors that one exposition gathers from.
//
// NewRegistry builds the program's registry: the run-time statistics
// collector, the process collector and the build-information gauge, in that
// order, followed by the program's own metrics (catalogue.h). Registering a
// collector whose families are invalid or clash with registered ones is a
// programming error and throws std::logic_error, so a bad catalogue stops
// the program before it serves.
//
// Thread-safe: registration and collection may run concurrently, though the
// registry is normally filled once at start-up and only collected afterwards.
#pragma once

#include <prometheus/metric_family.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "metrics/collector.h"

namespace pixtrand::metrics {

class ProgramMetrics;

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Appends c. Throws std::logic_error if c describes no family, a family with
  // an invalid name, or a name already registered.
  void MustRegister(std::shared_ptr<const Collector> c);

  // The registered collector that describes the family name, or null.
  std::shared_ptr<const Collector> Find(std::string_view name) const;

  // Every registered family, collector by collector in registration order.
  std::vector<Desc> Describe() const;

  // Collects every collector in registration order. A collector that throws,
  // or produces a family it did not describe, fails the whole gathering.
  base::Result<std::vector<prometheus::MetricFamily>> Gather() const;

 private:
  struct Entry {
    std::shared_ptr<const Collector> collector;
    std::vector<std::string> names;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> owner_;  // family name -> entry index
};

// The program's registry over the process-wide metrics (Program()).
std::shared_ptr<Registry> NewRegistry();
// The same over a given set of program metrics (for tests and benchmarks).
std::shared_ptr<Registry> NewRegistry(std::shared_ptr<ProgramMetrics> program);

}  // namespace pixtrand::metrics
