// What the OTLP exporters share around one export: retrying an attempt that
// failed for a passing reason, and reporting failures without flooding the
// log.
//
// RetryExport runs attempts until one succeeds, one fails for good, or the
// export's scope ends (the batching processor gives each export a bounded
// scope, and cancels it at shut-down): between attempts it waits with
// exponential back-off (0.5 s doubling to 5 s, or what the receiver asked
// for, never past the scope). ExportFailureLog writes one warn line per
// interval at most, with the number of failures since the last line.
// RetryExport is called by one thread at a time; ExportFailureLog is
// thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace pixtrand::traces {

struct AttemptResult {
  base::Status status{};
  bool retryable = false;                       // a passing failure (unavailable, overloaded)
  std::optional<base::Duration> retry_after{};  // the receiver's wish, when it said
};

struct RetryOptions {
  base::Duration initial_backoff = std::chrono::milliseconds(500);
  base::Duration max_backoff = std::chrono::seconds(5);
};

// The first successful or permanent result; when ctx ends, the last
// attempt's error (or the scope's, if none ran).
base::Status RetryExport(const base::Context& ctx,
                         const std::function<AttemptResult(const base::Context&)>& attempt,
                         RetryOptions opts = {});

class ExportFailureLog {
 public:
  ExportFailureLog(std::string protocol, base::Duration interval = std::chrono::seconds(10))
      : protocol_(std::move(protocol)), interval_(interval) {}
  // Counts the failure and logs it unless a line was written within the
  // interval.
  void Report(const base::Error& err, size_t spans);

 private:
  const std::string protocol_;
  const base::Duration interval_;
  std::mutex mu_;
  std::optional<base::TimePoint> last_{};
  uint64_t failures_since_ = 0;
  uint64_t spans_since_ = 0;
};

}  // namespace pixtrand::traces
