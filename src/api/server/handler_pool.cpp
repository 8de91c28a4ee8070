/*
 * Runs tasks on a bounded set of threads that grows on demand and shrinks when idle. TrySubmit
 * puts a task in tasks_ only when an idle, starting or newly spawned thread will take it, and
 * run() is the loop in which each thread takes them. The counters and both lists of threads are
 * guarded by mu_, while tasks and joins run outside it. A thread cannot join itself, so it leaves
 * its id in ended_ for a later TrySubmit or Join to collect.
 */
#include "api/server/handler_pool.h"

#include <algorithm>
#include <exception>

#include "base/log.h"

namespace pixtrand::api {

namespace {

// How often a failure to start a thread is logged at most.
constexpr auto kSpawnLogEvery = std::chrono::seconds(30);

std::jthread startThread(std::function<void()> body) { return std::jthread(std::move(body)); }

}  // namespace

// One or two I/O threads give the floor of 64, four give 128.
int DefaultMaxServerThreads(int io_threads) { return std::max(64, 32 * io_threads); }

HandlerPool::HandlerPool(int max_threads, base::Duration keep_idle, ThreadStarter start)
    : max_threads_(std::max(1, max_threads)),
      keep_idle_(keep_idle),
      start_(start ? std::move(start) : ThreadStarter(startThread)) {}

HandlerPool::~HandlerPool() { Join(); }

bool HandlerPool::TrySubmit(std::function<void()> task) {
  // Declared outside the locked block so that the joins never run with mu_ held, which would stall
  // the other submitters and the workers.
  std::vector<std::jthread> ended;
  bool taken = false;
  {
    std::lock_guard lock(mu_);
    ended = takeEndedLocked();
    // Tasks running and tasks handed over: at most one per thread.
    if (!stopped_ && running_ + static_cast<int>(tasks_.size()) < max_threads_) {
      // Pushed before the test below, so the size includes this task: with one idle thread and one
      // task already waiting for it, 1 < 2 and a new thread is started.
      tasks_.push_back(std::move(task));
      // Idle threads and those starting take the handed-over tasks.
      if (idle_ + starting_ >= static_cast<int>(tasks_.size())) {
        cv_.notify_one();
        taken = true;
      } else if (spawnLocked()) {
        taken = true;
      } else {
        // The lock has been held since the push, so the last element is still this task.
        tasks_.pop_back();
      }
    }
  }
  ended.clear();  // joins, outside the lock
  return taken;
}

bool HandlerPool::spawnLocked() {
  if (threads_ >= max_threads_) return false;
  try {
    // The new thread first waits for mu_, which the caller holds, so its --starting_ cannot come
    // before the ++starting_ below. A starter that throws leaves both counts as they were.
    live_.push_back(start_([this] { run(); }));
  } catch (const std::exception& e) {
    const auto now = base::Clock::now();
    if (now >= next_spawn_log_) {
      next_spawn_log_ = now + kSpawnLogEvery;
      base::log::Warn("http: cannot start a handler thread; requests beyond the running ones get 503",
                      {{"err", e.what()}, {"threads", threads_}});
    }
    return false;
  }
  ++threads_;
  ++starting_;
  return true;
}

void HandlerPool::run() {
  std::unique_lock lock(mu_);
  --starting_;
  for (;;) {
    if (tasks_.empty() && !stopped_) {
      ++idle_;
      // The result is the predicate's value, so a task that arrives just as the time runs out is
      // still taken.
      const bool woken = cv_.wait_for(lock, keep_idle_, [this] { return !tasks_.empty() || stopped_; });
      --idle_;
      if (!woken) break;  // idle for keep_idle: this thread ends
    }
    // Tested only after the queue is empty, so stopping does not drop tasks already accepted.
    if (tasks_.empty()) break;  // stopped
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    ++running_;
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      base::log::Error("http: unexpected failure on a handler thread", {{"err", e.what()}});
    } catch (...) {
      base::log::Error("http: unexpected failure on a handler thread", {{"err", "unknown exception"}});
    }
    task = nullptr;  // released before the thread counts as free
    lock.lock();
    --running_;
  }
  --threads_;
  ended_.push_back(std::this_thread::get_id());
  if (threads_ == 0) all_ended_.notify_all();
}

std::vector<std::jthread> HandlerPool::takeEndedLocked() {
  std::vector<std::jthread> out;
  if (ended_.empty()) return out;
  for (auto it = live_.begin(); it != live_.end();) {
    if (std::find(ended_.begin(), ended_.end(), it->get_id()) != ended_.end()) {
      out.push_back(std::move(*it));
      it = live_.erase(it);
    } else {
      ++it;
    }
  }
  ended_.clear();
  return out;
}

std::size_t HandlerPool::Threads() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(threads_);
}

void HandlerPool::Join() {
  std::vector<std::jthread> all;
  {
    std::unique_lock lock(mu_);
    stopped_ = true;
    cv_.notify_all();
    // Tasks already handed over still run; then every thread ends.
    all_ended_.wait(lock, [this] { return threads_ == 0; });
    all.swap(live_);
    ended_.clear();
  }
  all.clear();
}

}  // namespace pixtrand::api
