// ServerThreads: the server's threads, which run both its socket I/O (an
// io_context) and its request handlers.
//
// A handler runs on the thread that read its request, without a hand-over
// to another thread. Handlers may block for minutes (a render), so a thread
// calls Enter() before a handler and Leave() after it, and Enter() starts
// another thread when otherwise no thread would be left free to serve the
// io_context. So a blocked handler never delays another request (a free
// thread takes every ready operation at once, and becomes a new one's
// replacement when it enters a handler itself), while under a steady load of
// short requests no thread hands work to another and the set stays small.
// At least min_free threads are kept; threads beyond what the busiest moment
// of the last keep time needed end ("cached": free threads are reused, new
// ones start only when none is free, idle ones retire).
//
// Start() starts min_free threads. Join() waits until the io_context has run
// out of work (its owner drops its work guard) and joins every thread.
// Enter, Leave and Threads are thread-safe.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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
  // Ends the retirement checks, so that the io_context can run out of work.
  void Stop();
  void Join();

  // Threads alive now (busy or free), for tests and diagnostics.
  std::size_t Threads() const;

 private:
  struct Worker {
    std::jthread thread;
    std::list<std::unique_ptr<Worker>>::iterator self;
  };
  void spawnLocked();
  void run(Worker* w);
  void scheduleCheck();
  void check();
  void reapRetired();

  boost::asio::io_context& ioc_;
  const int min_free_;
  const base::Duration keep_idle_;
  // The retirement check's timer; its strand keeps Stop's cancel apart from
  // the check re-arming it.
  boost::asio::strand<boost::asio::io_context::executor_type> timer_strand_;
  boost::asio::steady_timer timer_;

  std::atomic<int> threads_{0};  // live threads, retiring ones until they leave
  std::atomic<int> busy_{0};     // threads between Enter and Leave
  std::atomic<int> peak_busy_{0};

  mutable std::mutex mu_;
  std::condition_variable all_retired_;
  bool stopped_ = false;
  std::list<std::unique_ptr<Worker>> workers_;
  std::vector<std::unique_ptr<Worker>> retired_;
};

}  // namespace pixtrand::api
