// ServerThreads: the server's threads, which run both its socket I/O (an
// io_context) and its request handlers.
//
// A handler runs on the thread that read its request, without a hand-over
// to another thread, so a short request costs no thread switch. Handlers may
// block for minutes (a render), so a thread calls TryEnter() before a
// handler and Leave() after it, and a monitor thread looks every millisecond
// for threads that have stayed inside one handler since its last look: when
// fewer than min_free threads are left that are not held up that way, it
// starts new ones. A blocked handler therefore holds up other requests for
// at most a tick or two, while handlers that are merely short of a processor
// never make the set grow. Threads beyond what the most held-up moment of
// the last keep time needed end ("cached": free threads are reused, new ones
// start only when needed, idle ones retire).
//
// Bounds: the set never grows past max_threads. At most max_threads -
// min_free handlers run at once, so min_free threads always stay for I/O;
// TryEnter refuses more (the server then answers 503). When a thread cannot
// be started (a container's pids limit, for example), the failure is logged
// (at most every 30 s), no new thread is tried for a second, and meanwhile
// TryEnter admits only as many handlers as leave one thread free. Nothing of
// this ends the process.
//
// Start() starts min_free threads and the monitor. Join() stops the monitor,
// waits until the io_context has run out of work (its owner drops its work
// guard) and joins every thread. An exception escaping the io_context's work
// (none should: the server catches at each connection's boundary) is logged
// and the thread goes on. TryEnter, Leave and Threads are thread-safe.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace pixtrand::api {

// How a server thread is started: std::jthread by default. A seam for tests
// of the failure to start one.
using ThreadStarter = std::function<std::jthread(std::function<void()> body)>;

class ServerThreads {
 public:
  ServerThreads(boost::asio::io_context& ioc, int min_free, int max_threads, base::Duration keep_idle,
                ThreadStarter start = {});
  ~ServerThreads();
  ServerThreads(const ServerThreads&) = delete;
  ServerThreads& operator=(const ServerThreads&) = delete;

  // Fails when not even the first threads can be started.
  base::Status Start();
  // Around a handler, on a thread of the set: false (and nothing to leave)
  // when the most handlers allowed already run.
  bool TryEnter();
  void Leave();
  void Join();

  // Threads alive now (busy or free), for tests and diagnostics.
  std::size_t Threads() const;

 private:
  struct Worker {
    std::jthread thread;
    std::list<std::unique_ptr<Worker>>::iterator self;
    // Odd while inside a handler; changes at every TryEnter and Leave.
    std::atomic<uint64_t> seq{0};
    uint64_t seen = 0;  // seq at the monitor's last look (monitor only)
  };
  // Starts one thread; false when it cannot (at the bound, or failed).
  bool spawnLocked();
  void run(Worker* w);
  void monitor(std::stop_token stop);
  // Counts the held-up threads, starts replacements and, once per keep
  // time, retires what was not needed. Called with mu_ held.
  void lookLocked(base::TimePoint now);

  boost::asio::io_context& ioc_;
  const int min_free_;
  const int max_threads_;
  const int max_handlers_;
  const base::Duration keep_idle_;
  const ThreadStarter start_;

  std::atomic<int> threads_{0};  // live threads, retiring ones until they leave
  std::atomic<int> busy_{0};     // handlers between TryEnter and Leave
  std::atomic<bool> monitor_idle_{false};
  std::atomic<bool> spawn_failing_{false};

  mutable std::mutex mu_;
  std::condition_variable_any monitor_cv_;
  std::condition_variable all_retired_;
  bool wake_monitor_ = false;
  bool stopped_ = false;
  int peak_held_ = 0;  // most held-up threads at one look since the last retirement
  base::TimePoint next_retire_{};
  base::TimePoint spawn_retry_at_{};  // no thread is started before then
  base::TimePoint next_spawn_log_{};
  std::list<std::unique_ptr<Worker>> workers_;
  std::vector<std::unique_ptr<Worker>> retired_;
  std::jthread monitor_;
};

// The default bound of a server's threads for io_threads I/O threads:
// 32 per I/O thread, at least 64.
int DefaultMaxServerThreads(int io_threads);

}  // namespace pixtrand::api
