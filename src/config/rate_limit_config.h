// The rate-limit option group and RateLimitConfig: the settings of the
// memory-based admission limiter and of the tracker that samples browser
// processes. Carried by the `server` command.
//
// RateLimitConfig is a plain value built once at start-up and copied to its
// users.
#pragma once

#include <cstdint>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "config/command.h"
#include "config/flag.h"

namespace pixtrand::config {

inline constexpr char kRateLimitDisabledFlag[] = "rate-limit.disabled";
inline constexpr char kRateLimitTrackerDecayFlag[] = "rate-limit.process-tracker.decay";
inline constexpr char kRateLimitTrackerIntervalFlag[] = "rate-limit.process-tracker.interval";
inline constexpr char kRateLimitMinLimitFlag[] = "rate-limit.min-limit";
inline constexpr char kRateLimitMaxLimitFlag[] = "rate-limit.max-limit";
inline constexpr char kRateLimitMaxAvailableFlag[] = "rate-limit.max-available";
inline constexpr char kRateLimitMinMemoryPerBrowserFlag[] = "rate-limit.min-memory-per-browser";
inline constexpr char kRateLimitHeadroomFlag[] = "rate-limit.headroom";

struct RateLimitConfig {
  bool Disabled = false;             // no admission limiting at all
  int64_t TrackerDecay = 0;          // N of avg = ((N-1)*avg + new) / N; at least 1
  base::Duration TrackerInterval{};  // sampling period; at least 1ms
  uint32_t MinLimit = 0;             // below this many running requests, never reject; 0 disables
  uint32_t MaxLimit = 0;             // at or above this many, always reject; 0 disables
  uint64_t MaxAvailable = 0;         // cap on memory considered available, bytes; 0 disables
  uint64_t MinMemoryPerBrowser = 0;  // memory assumed per browser at least, bytes; 0 disables
  uint64_t Headroom = 0;             // memory left free, bytes; 0 disables

  friend bool operator==(const RateLimitConfig&, const RateLimitConfig&) = default;
};

// A fresh list of the eight rate-limit options, in the order --help lists them.
std::vector<Flag> RateLimitFlags();

// The record. Cannot fail: every value was validated while resolving; the
// Result keeps the shape of the other converters.
base::Result<RateLimitConfig> RateLimitConfigFromCommand(const Command& command);

}  // namespace pixtrand::config
