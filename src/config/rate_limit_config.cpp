/*
 * Declares the rate-limit options and copies their resolved values into a RateLimitConfig. Both
 * functions use the same name constants, so an option's name, its config file key and its later
 * lookup stay in step. Values are checked one at a time by the table's validators while the
 * command resolves, so the command has to be resolved before RateLimitConfigFromCommand reads it.
 */
#include "config/rate_limit_config.h"

#include <chrono>

namespace pixtrand::config {

std::vector<Flag> RateLimitFlags() {
  using namespace std::chrono_literals;
  // Each default is spelled with the exact type that goes with its FlagType, such as int64_t{5}
  // for kInt64, because the value is later taken out by type; a plain 5 would be an int. The byte
  // sizes are shifted as uint64_t: 64 << 20 is 67108864 and 32 << 20 is 33554432. Positions matter
  // too, since the tests compare this list by index.
  return {
      Flag{
          .name = kRateLimitDisabledFlag,
          .sources = FromConfig(kRateLimitDisabledFlag, {"RATE_LIMIT_DISABLED"}),
          .type = FlagType::kBool,
          .default_value = false,
          .help = "Disable rate limiting entirely.",
      },
      Flag{
          .name = kRateLimitTrackerDecayFlag,
          .sources = FromConfig(kRateLimitTrackerDecayFlag, {"RATE_LIMIT_PROCESS_TRACKER_DECAY"}),
          .type = FlagType::kInt64,
          .default_value = int64_t{5},
          .help = "The decay factor N to use in slow-moving averages of process statistics, where "
                  "`avg = ((N-1)*avg + new) / N`. Must be at least 1.",
          .validate = [](const FlagValue& v) -> base::Status {
            // N is the divisor of the average, so 0 would divide by zero. With N = 1 the average
            // is simply the newest sample; with the default 5, an average of 10 and a new sample
            // of 20 give (4*10 + 20) / 5 = 12.
            if (std::get<int64_t>(v) < 1)
              return base::Fail("rate-limit.process-tracker.decay must be at least 1");
            return base::Ok();
          },
      },
      Flag{
          .name = kRateLimitTrackerIntervalFlag,
          .sources = FromConfig(kRateLimitTrackerIntervalFlag, {"RATE_LIMIT_PROCESS_TRACKER_INTERVAL"}),
          .type = FlagType::kDuration,
          .default_value = base::Duration(50ms),
          .help = "How often to sample process statistics on the browser processes. Must be >= 1ms.",
          .validate = [](const FlagValue& v) -> base::Status {
            // Exactly 1ms passes; anything shorter, including zero, is refused, so the sampling
            // period cannot collapse to nothing.
            if (std::get<base::Duration>(v) < 1ms) {
              return base::Fail("rate-limit.process-tracker.interval must be at least 1ms");
            }
            return base::Ok();
          },
      },
      Flag{
          .name = kRateLimitMinLimitFlag,
          .sources = FromConfig(kRateLimitMinLimitFlag, {"RATE_LIMIT_MIN_LIMIT"}),
          .type = FlagType::kUint32,
          .default_value = uint32_t{3},
          .help =
              "The minimum number of requests to permit. Ratelimiting will not reject requests if the number "
              "of currently running requests is below this value. Set to 0 to disable minimum (not "
              "recommended).",
      },
      Flag{
          .name = kRateLimitMaxLimitFlag,
          .sources = FromConfig(kRateLimitMaxLimitFlag, {"RATE_LIMIT_MAX_LIMIT"}),
          .type = FlagType::kUint32,
          .default_value = uint32_t{0},
          .help =
              "The maximum number of requests to permit. Ratelimiting will reject requests if the number of "
              "currently running requests is at or above this value. Set to 0 to disable maximum.",
      },
      Flag{
          .name = kRateLimitMaxAvailableFlag,
          .sources = FromConfig(kRateLimitMaxAvailableFlag, {"RATE_LIMIT_MAX_AVAILABLE"}),
          .type = FlagType::kUint64,
          .default_value = uint64_t{0},
          .help =
              "The maximum amount of memory (in bytes) available to processes. If more memory exists, only "
              "this amount is used. 0 disables the maximum.",
      },
      Flag{
          .name = kRateLimitMinMemoryPerBrowserFlag,
          .sources = FromConfig(kRateLimitMinMemoryPerBrowserFlag, {"RATE_LIMIT_MIN_MEMORY_PER_BROWSER"}),
          .type = FlagType::kUint64,
          .default_value = uint64_t{64} << 20,
          .help =
              "The minimum amount of memory (in bytes) each browser process is expected to use. Set to 0 to "
              "disable the minimum.",
      },
      Flag{
          .name = kRateLimitHeadroomFlag,
          .sources = FromConfig(kRateLimitHeadroomFlag, {"RATE_LIMIT_HEADROOM"}),
          .type = FlagType::kUint64,
          .default_value = uint64_t{32} << 20,
          .help = "The amount of memory (in bytes) to leave as headroom after allocating memory for browser "
                  "processes. Set to 0 to disable headroom.",
      },
  };
}

// Expects a command that carries the options from RateLimitFlags. Zeros are copied through
// unchanged, so a user of the record must treat 0 as "disabled" for the limits and memory sizes
// rather than as a real bound.
base::Result<RateLimitConfig> RateLimitConfigFromCommand(const Command& command) {
  // The accessor on each line has to match the FlagType declared for that option above: Uint32 for
  // the two request limits, Uint64 for the byte amounts. When an option's type changes, its
  // default, its accessor and the record's field change with it.
  return RateLimitConfig{
      .Disabled = command.Bool(kRateLimitDisabledFlag),
      .TrackerDecay = command.Int64(kRateLimitTrackerDecayFlag),
      .TrackerInterval = command.Duration(kRateLimitTrackerIntervalFlag),
      .MinLimit = command.Uint32(kRateLimitMinLimitFlag),
      .MaxLimit = command.Uint32(kRateLimitMaxLimitFlag),
      .MaxAvailable = command.Uint64(kRateLimitMaxAvailableFlag),
      .MinMemoryPerBrowser = command.Uint64(kRateLimitMinMemoryPerBrowserFlag),
      .Headroom = command.Uint64(kRateLimitHeadroomFlag),
  };
}

}  // namespace pixtrand::config
