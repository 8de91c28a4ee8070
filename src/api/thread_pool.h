// CachedThreadPool: runs each submitted task on a thread of its own without
// starting a thread per task. An idle thread is reused when there is one; a
// new thread is started when none is idle, so a task never waits behind
// another (request handlers may block for minutes). Threads idle for longer
// than the keep time end. The pool owns its threads: Join() (and the
// destructor) waits for every task to finish and joins all threads.
// Submit and Join are thread-safe; tasks must not call Join.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/duration.h"

namespace pixtrand::api {

class CachedThreadPool {
 public:
  explicit CachedThreadPool(base::Duration keep_idle = std::chrono::seconds(60));
  ~CachedThreadPool();
  CachedThreadPool(const CachedThreadPool&) = delete;
  CachedThreadPool& operator=(const CachedThreadPool&) = delete;

  // Runs task on an idle thread or a new one. After Join has begun the task
  // is not run and false is returned.
  bool Submit(std::function<void()> task);
  // Refuses new tasks, waits for running ones and joins every thread.
  void Join();

  // Threads alive now (busy or idle), for tests and diagnostics.
  std::size_t Threads() const;

 private:
  struct Worker {
    std::condition_variable cv;
    std::function<void()> task;  // guarded by the pool's mutex
    bool stop = false;           // guarded by the pool's mutex
    std::list<std::unique_ptr<Worker>>::iterator self;
    std::jthread thread;
  };
  void run(Worker* w);
  // Joins threads that retired; called with mu_ not held.
  void reapRetired();

  const base::Duration keep_idle_;
  mutable std::mutex mu_;
  std::condition_variable all_retired_;
  bool joining_ = false;
  std::list<std::unique_ptr<Worker>> workers_;    // live workers
  std::vector<Worker*> idle_;                     // most recently idle last
  std::vector<std::unique_ptr<Worker>> retired_;  // ended, not yet joined
};

}  // namespace pixtrand::api
