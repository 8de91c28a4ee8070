/*
 * Holds collectors in registration order and turns them into one flat list of metric families.
 * MustRegister records the names a collector describes, and that record serves both Find, which
 * maps a name to its collector, and Gather, which rejects output that was not described. The mutex
 * covers the entry list and the name index; Describe and Gather copy the entries under it and call
 * the collectors after releasing it.
 */
#include "metrics/registry.h"

#include <prometheus/check_names.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "metrics/catalogue.h"
#include "metrics/standard_collectors.h"

namespace pixtrand::metrics {

void Registry::MustRegister(std::shared_ptr<const Collector> c) {
  if (!c) throw std::logic_error("registering a null collector");
  Entry entry{c, {}};
  for (const Desc& d : c->Describe()) {
    if (!prometheus::CheckMetricName(d.name))
      throw std::logic_error("invalid metric name \"" + d.name + "\"");
    if (std::find(entry.names.begin(), entry.names.end(), d.name) != entry.names.end()) {
      throw std::logic_error("metric \"" + d.name + "\" described twice by one collector");
    }
    entry.names.push_back(d.name);
  }
  if (entry.names.empty()) throw std::logic_error("registering a collector that describes no metric");
  std::lock_guard lock(mu_);
  // All names are checked before the first is stored, so a clash on the second of two names leaves
  // the index unchanged.
  for (const std::string& name : entry.names) {
    if (owner_.contains(name)) throw std::logic_error("metric \"" + name + "\" is already registered");
  }
  // entries_.size() is the position the new entry is about to take, so this must run before
  // push_back: with three entries present, the new names map to 3.
  for (const std::string& name : entry.names) owner_.emplace(name, entries_.size());
  entries_.push_back(std::move(entry));
}

std::shared_ptr<const Collector> Registry::Find(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = owner_.find(std::string(name));
  return it == owner_.end() ? nullptr : entries_[it->second].collector;
}

std::vector<Desc> Registry::Describe() const {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mu_);
    entries = entries_;
  }
  std::vector<Desc> out;
  for (const Entry& e : entries) {
    for (Desc& d : e.collector->Describe()) out.push_back(std::move(d));
  }
  return out;
}

base::Result<std::vector<prometheus::MetricFamily>> Registry::Gather() const {
  std::vector<Entry> entries;
  {
    // The copied shared_ptrs keep the collectors alive, and a slow Collect does not hold up Find
    // or MustRegister.
    std::lock_guard lock(mu_);
    entries = entries_;
  }
  std::vector<prometheus::MetricFamily> out;
  out.reserve(entries.size() + 16);
  for (const Entry& e : entries) {
    std::vector<prometheus::MetricFamily> families;
    try {
      families = e.collector->Collect();
    } catch (const std::exception& ex) {
      // names.front() exists because MustRegister refuses a collector that describes nothing.
      return base::Fail("failed to collect " + e.names.front() + ": " + ex.what());
    } catch (...) {
      return base::Fail("failed to collect " + e.names.front() + ": unknown failure");
    }
    for (prometheus::MetricFamily& f : families) {
      if (std::find(e.names.begin(), e.names.end(), f.name) == e.names.end()) {
        return base::Fail("failed to collect " + e.names.front() + ": collected metric \"" + f.name +
                          "\" was not described");
      }
      out.push_back(std::move(f));
    }
  }
  return out;
}

std::shared_ptr<Registry> NewRegistry() { return NewRegistry(ProgramShared()); }

std::shared_ptr<Registry> NewRegistry(std::shared_ptr<ProgramMetrics> program) {
  auto r = std::make_shared<Registry>();
  r->MustRegister(std::make_shared<RuntimeCollector>());
  r->MustRegister(std::make_shared<ProcessCollector>());
  r->MustRegister(std::make_shared<BuildInfoCollector>());
  // The program's metrics come last, so a name they share with a standard collector is reported as
  // theirs.
  for (const Collector* c : program->All()) {
    // Aliasing handle: keeps the whole set alive as long as the registry.
    r->MustRegister(std::shared_ptr<const Collector>(program, c));
  }
  return r;
}

}  // namespace pixtrand::metrics
