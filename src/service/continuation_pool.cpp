#include "service/continuation_pool.h"

#include <system_error>

namespace pixtrand::service {

continuationPool::continuationPool(const base::Context& parent)
    : scope_(base::WithCancelLinked(parent, link_)) {}

continuationPool::~continuationPool() { Stop(); }

bool continuationPool::Post(Job job) {
  if (!queue_.TrySend(std::move(job))) return false;
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  // One more thread while the backlog is larger than the idle threads can
  // take at once.
  if (workers_.size() < kMaxWorkers && queue_.Size() > idle_) {
    try {
      workers_.emplace_back([this] { work(); });
      ++started_;
    } catch (const std::system_error&) {
      // No thread to spare: the threads already running take the job; with
      // none, nobody would.
      return !workers_.empty();
    }
  }
  return true;
}

void continuationPool::work() {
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
    try {
      (*job)(scope_.ctx);
    } catch (...) {
      // Jobs catch and report their own failures; this thread must not end
      // the process for one that did not.
    }
  }
}

void continuationPool::Stop() {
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

bool continuationPool::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

size_t continuationPool::Workers() const {
  std::lock_guard lock(mu_);
  return started_;
}

}  // namespace pixtrand::service
