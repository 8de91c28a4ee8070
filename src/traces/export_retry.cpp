/*
 * Retries a failed export attempt with growing waits until the scope ends, and condenses failure
 * reports into occasional warn lines.
 */
#include "traces/export_retry.h"

#include <algorithm>

#include "base/log.h"

namespace pixtrand::traces {

base::Status RetryExport(const base::Context& ctx,
                         const std::function<AttemptResult(const base::Context&)>& attempt,
                         RetryOptions opts) {
  base::Duration backoff = opts.initial_backoff;
  base::Status last = base::Fail(base::Error::Wrap("failed to export spans", ctx.Err()));
  bool failed_before = false;
  while (!ctx.Done()) {
    AttemptResult r = attempt(ctx);
    if (r.status || !r.retryable) return r.status;
    // An attempt cut short by the end of the scope says less than the
    // failure that kept the export retrying until then.
    if (ctx.Done() && failed_before) break;
    last = std::move(r.status);
    failed_before = true;
    // The receiver's wish replaces this wait, a negative one counting as zero, but the back-off
    // still doubles: by default 0.5, 1, 2, 4, then 5 s.
    const base::Duration wait = r.retry_after ? std::max(*r.retry_after, base::Duration::zero()) : backoff;
    backoff = std::min(backoff * 2, opts.max_backoff);
    if (ctx.WaitFor(wait)) break;
  }
  return last;
}

void ExportFailureLog::Report(const base::Error& err, size_t spans) {
  const auto now = base::Clock::now();
  uint64_t failures = 0, lost = 0;
  {
    std::lock_guard lock(mu_);
    // Counted before the interval check, so a suppressed failure shows up in the next line
    // written.
    ++failures_since_;
    spans_since_ += spans;
    if (last_ && now - *last_ < interval_) return;
    last_ = now;
    failures = std::exchange(failures_since_, 0);
    lost = std::exchange(spans_since_, 0);
  }
  // Written outside the lock, so a slow log does not hold up other reporters.
  base::log::Warn("failed to export spans",
                  {{"protocol", protocol_}, {"err", err.Message()}, {"failures", failures}, {"spans", lost}});
}

}  // namespace pixtrand::traces
