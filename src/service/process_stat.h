// ProcessStatService: learns how much memory a browser needs.
//
// For every render, TrackProcess samples the resident memory of the
// browser's whole process tree (its renderer, GPU and utility processes,
// to any depth) every TrackerInterval on a task of its own, until the
// render's scope ends or the browser is gone, and keeps the largest sample
// as the render's peak. When the task ends the peak is folded, once, into
// MaxMemory (the largest peak seen) and PeakMemory, a slow-moving average:
// the first peak sets it, every later one moves it by 1/TrackerDecay of the
// difference. A render whose browser ended before the first sample took
// place has no peak and changes nothing (neither figure nor metric), so it
// cannot drag the average down and make the admission limiter admit too
// much. The three metrics process_max_memory, process_peak_memory_avg and
// process_peak_memory follow each fold. When the caller gives the render's
// memory reservation (service/memory_reservation.h), every sample is also
// reported to it, so the reservation shrinks as the browser takes memory;
// when it gives the render's fault (service/render_fault.h), a sampler that
// fails unexpectedly fails that render.
//
// The service lives for the whole server run and owns its sampling tasks:
// each ends with its render's scope (or its process), and the destructor
// ends and joins those still running. Thread-safe: folds take a lock;
// PeakMemory() and MaxMemory() are single atomic loads (the limiter reads
// PeakMemory on request tasks without the lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "config/rate_limit_config.h"
#include "metrics/catalogue.h"
#include "service/memory_reservation.h"
#include "service/proc_table.h"
#include "service/render_fault.h"

namespace pixtrand::service {

class ProcessStatService {
 public:
  // Only TrackerDecay (N, at least 1) and TrackerInterval (at least 1 ms)
  // of cfg are used. metrics and logger default to the process-wide ones;
  // the logger gets service=process_stat.
  explicit ProcessStatService(config::RateLimitConfig cfg,
                              std::shared_ptr<metrics::ProgramMetrics> metrics = metrics::ProgramShared(),
                              base::log::Logger logger = base::log::Default());
  ~ProcessStatService();
  ProcessStatService(const ProcessStatService&) = delete;
  ProcessStatService& operator=(const ProcessStatService&) = delete;

  // How a sampling task samples and what it reports to besides the figures.
  struct TrackOptions {
    // Fold the largest sample into the figures when sampling ends (a
    // render's browser). False for a browser that only waits to be used (a
    // standby browser): its idle peak is no render's, and its whole tree
    // counts in the peak of the render that takes it.
    bool foldPeak = true;
    // Between two samples; zero: TrackerInterval.
    base::Duration interval{};
    // Where an unexpected failure of the sampler goes: it fails that
    // render. Null: it is only logged.
    std::shared_ptr<RenderFault> fault;
    // Told every sample; may be null.
    std::shared_ptr<ReservedMemory> reservation;
  };

  // Starts sampling pid until ctx ends or the process is gone; returns at
  // once. A pid that does not exist is logged at WARN ("failed to find
  // process to track") and changes nothing.
  void TrackProcess(const base::Context& ctx, int32_t pid) { TrackProcess(ctx, pid, TrackOptions{}); }
  void TrackProcess(const base::Context& ctx, int32_t pid, TrackOptions opts);

  // Slow-moving average of the per-render peaks, bytes; 0 until the first
  // render with a peak ended. One atomic load.
  int64_t PeakMemory() const { return peak_memory_.load(std::memory_order_relaxed); }
  // The largest per-render peak so far, bytes.
  int64_t MaxMemory() const { return max_memory_.load(std::memory_order_relaxed); }
  // Sampling tasks still running.
  size_t Tracking() const;

 private:
  friend struct ProcessStatTestPeer;
  struct Task;

  // The resident memory of pid and all its descendants in bytes, from one
  // pass over the process table; 0 when pid's own record cannot be read or
  // ctx has ended.
  int64_t recursiveMemory(const base::Context& ctx, int32_t pid);
  // Folds one render's peak (bytes) into the figures; a peak of 0 or less
  // (nothing observed) changes nothing. Used by the sampling tasks.
  void recordPeak(int64_t peak);
  void sample(const base::Context& ctx, int32_t pid, const TrackOptions& opts, const base::log::Logger& log);
  ProcessTable readTable();

  const config::RateLimitConfig cfg_;
  const std::shared_ptr<metrics::ProgramMetrics> metrics_;
  const base::log::Logger log_;

  std::mutex mu_;  // serialises folds
  std::atomic<int64_t> max_memory_{0};
  std::atomic<int64_t> peak_memory_{0};

  // The sampling tasks share one reader of the process table, which keeps
  // at most ProcessTableReader::kDefaultMaxOpen stat records open.
  std::mutex reader_mu_;  // guards reader_
  ProcessTableReader reader_;

  mutable std::mutex tasks_mu_;  // guards tasks_
  std::list<std::unique_ptr<Task>> tasks_;
};

std::shared_ptr<ProcessStatService> NewProcessStatService(const config::RateLimitConfig& cfg);

}  // namespace pixtrand::service
