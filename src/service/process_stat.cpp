#include "service/process_stat.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>

#include "base/defer.h"

namespace pixtrand::service {

// One sampling task: its thread and the scope that ends it (the render's
// scope, or the service going away).
struct ProcessStatService::Task {
  std::unique_ptr<base::DoneCallback> link;
  base::CancelScope scope;
  std::atomic<bool> done{false};
  std::jthread thread;
};

ProcessStatService::ProcessStatService(config::RateLimitConfig cfg,
                                       std::shared_ptr<metrics::ProgramMetrics> metrics,
                                       base::log::Logger logger)
    : cfg_(std::move(cfg)), metrics_(std::move(metrics)), log_(logger.With({{"service", "process_stat"}})) {}

ProcessStatService::~ProcessStatService() {
  std::list<std::unique_ptr<Task>> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t->scope.cancel();
  for (auto& t : tasks) t->thread.join();  // each folds its peak on the way out
}

size_t ProcessStatService::Tracking() const {
  std::lock_guard lock(tasks_mu_);
  return static_cast<size_t>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const auto& t) { return !t->done.load(); }));
}

void ProcessStatService::TrackProcess(const base::Context& ctx, int32_t pid, TrackOptions opts) {
  auto task = std::make_unique<Task>();
  // The task's scope ends with the caller's but does not keep what the
  // caller's scope holds (the render's browser) alive.
  task->scope = base::WithCancelLinked(ctx, task->link);
  Task* t = task.get();
  std::list<std::unique_ptr<Task>> finished;
  {
    std::lock_guard lock(tasks_mu_);
    // Tasks that have ended are joined here, outside the lock.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if ((*it)->done.load()) {
        finished.splice(finished.end(), tasks_, it++);
      } else {
        ++it;
      }
    }
    try {
      // A sampler that fails unexpectedly fails its render (when the
      // caller gave it), never the process.
      t->thread = std::jthread([this, t, pid, opts = std::move(opts)] {
        base::Defer done([t] { t->done.store(true); });
        const base::log::Logger log = log_.With({{"pid", static_cast<int64_t>(pid)}});
        guardRenderTask(opts.fault.get(), "memory sampling", log,
                        [&] { sample(t->scope.ctx, pid, opts, log); });
      });
      tasks_.push_back(std::move(task));
    } catch (const std::system_error& e) {
      // No thread to spare: this render goes untracked, the render itself
      // goes on.
      log_.Warn(ctx, "failed to start tracking process",
                {{"pid", static_cast<int64_t>(pid)}, {"err", e.what()}});
    }
  }
  for (auto& f : finished) f->thread.join();
}

void ProcessStatService::sample(const base::Context& ctx, int32_t pid, const TrackOptions& opts,
                                const base::log::Logger& log) {
  if (ctx.Done()) return;
  const std::optional<ProcessInfo> tracked = ReadProcess(pid);
  if (!tracked || !tracked->Running()) {
    if (ctx.Done()) return;
    log.Warn(ctx, "failed to find process to track",
             {{"err", "process " + std::to_string(pid) + " not found"}});
    return;
  }
  int64_t max = 0;
  base::Defer record([&] {
    if (opts.foldPeak) recordPeak(max);
  });
  const base::Duration interval =
      std::max<base::Duration>(opts.interval > base::Duration::zero() ? opts.interval : cfg_.TrackerInterval,
                               std::chrono::milliseconds(1));
  while (!ctx.WaitFor(interval)) {
    // One pass over the process table answers both questions: is the
    // browser still the process we started to track (not a reused
    // identifier), and how much does its tree hold?
    const ProcessTable table = readTable();
    const ProcessInfo* now = table.Find(pid);
    if (now == nullptr || !now->Running() || now->start_ticks != tracked->start_ticks) return;
    const int64_t now_memory = table.TreeMemory(pid);
    max = std::max(max, now_memory);
    if (opts.reservation) opts.reservation->SetResident(now_memory);
  }
}

ProcessTable ProcessStatService::readTable() {
  std::lock_guard lock(reader_mu_);
  return reader_.Read();
}

int64_t ProcessStatService::recursiveMemory(const base::Context& ctx, int32_t pid) {
  if (ctx.Done()) return 0;
  return readTable().TreeMemory(pid);
}

void ProcessStatService::recordPeak(int64_t peak) {
  if (peak <= 0) return;
  const int64_t n = std::max<int64_t>(cfg_.TrackerDecay, 1);
  std::lock_guard lock(mu_);
  const int64_t avg = peak_memory_.load(std::memory_order_relaxed);
  // (avg * (N - 1) + peak) / N, truncated, without overflow for any N: the
  // result lies between avg and peak, so it fits again.
  __extension__ typedef __int128 Wide;
  const int64_t next = avg == 0 ? peak : static_cast<int64_t>((static_cast<Wide>(avg) * (n - 1) + peak) / n);
  const int64_t max = std::max(max_memory_.load(std::memory_order_relaxed), peak);
  peak_memory_.store(next, std::memory_order_relaxed);
  max_memory_.store(max, std::memory_order_relaxed);
  metrics_->process_max_memory.Set(static_cast<double>(max));
  metrics_->process_peak_memory_avg.Set(static_cast<double>(next));
  metrics_->process_peak_memory.Observe(static_cast<double>(peak));
}

std::shared_ptr<ProcessStatService> NewProcessStatService(const config::RateLimitConfig& cfg) {
  return std::make_shared<ProcessStatService>(cfg);
}

}  // namespace pixtrand::service
