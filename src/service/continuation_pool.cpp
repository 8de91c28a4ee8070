#include "service/continuation_pool.h"

#include <system_error>
#include <utility>

#include "base/guard.h"

namespace pixtrand::service {

ContinuationPool::ContinuationPool(const base::Context& parent, JobFailed jobFailed)
    : jobFailed_(jobFailed ? std::move(jobFailed) : [](std::string_view) {}),
      scope_(base::WithCancelLinked(parent, link_)) {}

ContinuationPool::~ContinuationPool() { Stop(); }

bool ContinuationPool::Post(Job job) {
  if (!queue_.TrySend(std::move(job))) return false;
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  // One more thread while the backlog is larger than the idle threads can
  // take at once.
  if (workers_.size() < kMaxWorkers && queue_.Size() > idle_) {
    try {
      // The thread's own entry is guarded as its jobs are.
      workers_.emplace_back([this] { (void)base::Guard([this] { work(); }, jobFailed_); });
      ++started_;
    } catch (const std::system_error&) {
      // No thread to spare: the threads already running take the job; with
      // none, nobody would.
      return !workers_.empty();
    }
  }
  return true;
}

void ContinuationPool::work() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      ++idle_;
    }
    std::optional<Job> job = queue_.Recv(scope_.ctx);
    {
      std::lock_guard lock(mu_);
      --idle_;
    }
    if (!job || scope_.ctx.Done()) return;
    (void)base::Guard([&] { (*job)(scope_.ctx); }, jobFailed_);
  }
}

void ContinuationPool::Stop() {
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    workers.swap(workers_);
  }
  scope_.cancel();
  queue_.Close();
  for (auto& w : workers) w.join();
}

bool ContinuationPool::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

size_t ContinuationPool::workers() const {
  std::lock_guard lock(mu_);
  return started_;
}

}  // namespace pixtrand::service
