// HandlerPool: the bounded set of threads that run the server's request
// handlers, apart from its I/O threads, so that a handler that blocks (a
// render may take minutes) never holds up socket I/O.
//
// TrySubmit hands a task to a free thread, starting a new one when none is
// free, up to max_threads. It never queues: when every thread is busy and
// the bound is reached, or a thread cannot be started (a container's pids
// limit, for example), it returns false at once and the server answers the
// request 503. A thread that stays idle for keep_idle ends; the pool then
// joins it. A failure to start a thread is logged at most every 30 seconds
// and ends nothing else.
//
// Join() waits until every task has finished and joins all threads; the
// destructor does the same. A task that throws is logged and the thread goes
// on. TrySubmit, Threads and Join are thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"

namespace pixtrand::api {

// How the pool starts a thread: std::jthread by default. A seam for tests
// of the failure to start one.
using ThreadStarter = std::function<std::jthread(std::function<void()> body)>;

class HandlerPool {
 public:
  HandlerPool(int max_threads, base::Duration keep_idle, ThreadStarter start = {});
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs task on a pool thread; false (and the task dropped unrun) when the
  // pool is full, cannot start a thread or has been joined.
  bool TrySubmit(std::function<void()> task);

  // Threads alive now (busy or idle), for tests and diagnostics.
  std::size_t Threads() const;

  void Join();

 private:
  void run();
  // Starts one thread; false when it cannot. Called with mu_ held.
  bool spawnLocked();
  // Joins the threads that have ended. Called with mu_ held; the joins
  // themselves happen outside it.
  std::vector<std::jthread> takeEndedLocked();

  const int max_threads_;
  const base::Duration keep_idle_;
  const ThreadStarter start_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable all_ended_;
  std::deque<std::function<void()>> tasks_;  // handed over, not yet taken
  int threads_ = 0;                          // alive
  int idle_ = 0;                             // waiting for a task
  int starting_ = 0;                         // started, not yet looking for a task
  int running_ = 0;                          // running a task
  bool stopped_ = false;
  base::TimePoint next_spawn_log_{};
  std::vector<std::jthread> live_;      // every started thread not yet joined
  std::vector<std::thread::id> ended_;  // threads that have returned from run()
};

// The default bound of a server's threads for io_threads I/O threads:
// 32 per I/O thread, at least 64 (I/O threads included).
int DefaultMaxServerThreads(int io_threads);

}  // namespace pixtrand::api
