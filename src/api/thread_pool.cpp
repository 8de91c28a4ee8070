#include "api/thread_pool.h"

#include <algorithm>

namespace pixtrand::api {

CachedThreadPool::CachedThreadPool(base::Duration keep_idle) : keep_idle_(keep_idle) {}

CachedThreadPool::~CachedThreadPool() { Join(); }

bool CachedThreadPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (joining_) return false;
  if (!idle_.empty()) {
    // The most recently idle thread is the warmest; the others may retire.
    Worker* w = idle_.back();
    idle_.pop_back();
    w->task = std::move(task);
    lock.unlock();
    w->cv.notify_one();
    return true;
  }
  auto owned = std::make_unique<Worker>();
  Worker* w = owned.get();
  w->task = std::move(task);
  workers_.push_back(std::move(owned));
  w->self = std::prev(workers_.end());
  w->thread = std::jthread([this, w] { run(w); });
  const bool reap = !retired_.empty();
  lock.unlock();
  if (reap) reapRetired();
  return true;
}

void CachedThreadPool::run(Worker* w) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (w->task) {
      std::function<void()> task = std::move(w->task);
      w->task = nullptr;
      lock.unlock();
      task();
      task = nullptr;  // release what the task holds before going idle
      lock.lock();
      if (w->stop) break;
      idle_.push_back(w);
    }
    // A task handed over at the last moment still counts: the predicate is
    // checked under the lock once more when the wait times out.
    if (!w->cv.wait_for(lock, keep_idle_, [w] { return w->task || w->stop; })) break;  // idle too long
    if (!w->task) break;                                                               // stopped
  }
  if (auto it = std::find(idle_.begin(), idle_.end(), w); it != idle_.end()) idle_.erase(it);
  // Hand the thread to whoever joins next; it only returns from here on.
  retired_.push_back(std::move(*w->self));
  workers_.erase(w->self);
  if (workers_.empty()) all_retired_.notify_all();
}

void CachedThreadPool::reapRetired() {
  std::vector<std::unique_ptr<Worker>> done;
  {
    std::lock_guard lock(mu_);
    done.swap(retired_);
  }
  done.clear();  // joins threads that are past their last use of the pool
}

void CachedThreadPool::Join() {
  std::vector<std::unique_ptr<Worker>> done;
  {
    std::unique_lock lock(mu_);
    joining_ = true;
    for (auto& w : workers_) {
      w->stop = true;
      w->cv.notify_one();
    }
    all_retired_.wait(lock, [this] { return workers_.empty(); });
    done.swap(retired_);
  }
  done.clear();
}

std::size_t CachedThreadPool::Threads() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

}  // namespace pixtrand::api
