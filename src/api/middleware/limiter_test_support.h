// Helpers of the limiter's tests, beside the middleware tests' own
// (test_support.h): machine memory the test sets at will, a tracker with a
// chosen peak, the option defaults and the gauge readers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "api/middleware/limiter.h"
#include "api/middleware/limiter_test_peer.h"
#include "config/rate_limit_config.h"
#include "metrics/catalogue.h"
#include "service/process_stat.h"
#include "service/testing/process_stat_peer.h"

namespace pixtrand::api::middleware::testing {

// The limiter tests write their times as 5s or 100ms.
using namespace std::chrono_literals;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// Machine memory the test sets at will; unknown until set.
struct FakeMemory {
  std::mutex mu;
  MachineMemory now;
  void Set(std::optional<uint64_t> total, std::optional<uint64_t> free) {
    std::lock_guard lock(mu);
    now = {.total = total, .free = free};
  }
  MemorySource source() {
    return [this] {
      std::lock_guard lock(mu);
      return now;
    };
  }
};

// A tracker whose PeakMemory is the given figure.
inline std::shared_ptr<service::ProcessStatService> trackerWithPeak(int64_t peak) {
  auto svc = std::make_shared<service::ProcessStatService>(config::RateLimitConfig{.TrackerDecay = 5},
                                                           metrics::NewProgramMetrics());
  service::ProcessStatTestPeer::recordPeak(*svc, peak);
  return svc;
}

// The defaults of the rate-limit options.
inline config::RateLimitConfig defaults() {
  return {.MinLimit = 3,
          .MaxLimit = 0,
          .MaxAvailable = 0,
          .MinMemoryPerBrowser = 64 * kMiB,
          .Headroom = 32 * kMiB};
}

inline double slotsGauge(metrics::ProgramMetrics& m, std::string_view type) {
  return m.http_rate_limiter_slots.WithLabelValues({type}).Value();
}
inline double limiterCount(metrics::ProgramMetrics& m, std::string_view result, std::string_view why) {
  return m.http_rate_limiter_requests_total.WithLabelValues({result, why}).Value();
}

}  // namespace pixtrand::api::middleware::testing
