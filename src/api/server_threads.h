// ServerThreads: the server's threads, which run both its socket I/O (an
// io_context) and its request handlers.
//
// A handler runs on the thread that read its request, without a hand-over
// to another thread, so a short request costs no thread switch. Handlers may
// block for minutes (a render), so a thread calls Enter() before a handler
// and Leave() after it, and a monitor thread looks every millisecond for
// threads that have stayed inside one handler since its last look: when
// fewer than min_free threads are left that are not held up that way, it
// starts new ones. A blocked handler therefore holds up other requests for
// at most a tick or two, while handlers that are merely short of a processor
// never make the set grow. Threads beyond what the most held-up moment of
// the last keep time needed end ("cached": free threads are reused, new ones
// start only when needed, idle ones retire).
//
// Start() starts min_free threads and the monitor. Join() stops the monitor,
// waits until the io_context has run out of work (its owner drops its work
// guard) and joins every thread. Enter, Leave and Threads are thread-safe.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"

namespace pixtrand::api {

class ServerThreads {
 public:
  ServerThreads(boost::asio::io_context& ioc, int min_free, base::Duration keep_idle);
  ~ServerThreads();
  ServerThreads(const ServerThreads&) = delete;
  ServerThreads& operator=(const ServerThreads&) = delete;

  void Start();
  // Around work that may block, on a thread of the set.
  void Enter();
  void Leave();
  void Join();

  // Threads alive now (busy or free), for tests and diagnostics.
  std::size_t Threads() const;

 private:
  struct Worker {
    std::jthread thread;
    std::list<std::unique_ptr<Worker>>::iterator self;
    // Odd while inside a handler; changes at every Enter and Leave.
    std::atomic<uint64_t> seq{0};
    uint64_t seen = 0;  // seq at the monitor's last look (monitor only)
  };
  void spawnLocked();
  void run(Worker* w);
  void monitor(std::stop_token stop);
  // Counts the held-up threads, starts replacements and, once per keep
  // time, retires what was not needed. Called with mu_ held.
  void lookLocked(base::TimePoint now);

  boost::asio::io_context& ioc_;
  const int min_free_;
  const base::Duration keep_idle_;

  std::atomic<int> threads_{0};  // live threads, retiring ones until they leave
  std::atomic<int> busy_{0};     // threads between Enter and Leave
  std::atomic<bool> monitor_idle_{false};

  mutable std::mutex mu_;
  std::condition_variable_any monitor_cv_;
  std::condition_variable all_retired_;
  bool wake_monitor_ = false;
  bool stopped_ = false;
  int peak_held_ = 0;  // most held-up threads at one look since the last retirement
  base::TimePoint next_retire_{};
  std::list<std::unique_ptr<Worker>> workers_;
  std::vector<std::unique_ptr<Worker>> retired_;
  std::jthread monitor_;
};

}  // namespace pixtrand::api
