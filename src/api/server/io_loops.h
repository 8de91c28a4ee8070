// IOLoops: the server's I/O threads, each running an event loop of its own.
//
// A connection is given to one loop when it is accepted (Next, in turn) and is
// served by that loop's thread alone (the loop is its strand), so the threads
// share no queue and no poller: one loop run by all of them let only one
// thread at a time wait for sockets and handed every event over through one
// locked queue. The first loop also runs the acceptor. Each loop holds three
// descriptors (its poller) from construction.
//
// Owned by the server; Start once, then Next from the accepting strand only;
// the loops may be posted to from any thread. The destructor (or Stop) lets
// every loop run out of work and joins the threads.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "base/error.h"

namespace pixtrand::api {

class IOLoops {
 public:
  // n loops (at least one), no thread yet.
  explicit IOLoops(int n);
  ~IOLoops() { Stop(); }
  IOLoops(const IOLoops&) = delete;
  IOLoops& operator=(const IOLoops&) = delete;

  // One thread per loop. Fails with "failed to start server threads: ..."
  // when not even one starts; loops left without a thread get no
  // connection (logged at WARN).
  base::Status Start();

  // The loop that accepts.
  boost::asio::io_context& First() { return loops_.front()->ctx; }
  // The loop of the next connection: each one with a thread in turn.
  boost::asio::io_context& Next();

  // Lets each loop run out of work, then joins the threads.
  void Stop();

 private:
  struct Loop {
    Loop();
    // Run by one thread; other threads only post to it.
    boost::asio::io_context ctx{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  };
  static void run(Loop& l);

  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::jthread> threads_;
  std::size_t running_ = 0;  // loops with a thread
  std::size_t next_ = 0;
};

}  // namespace pixtrand::api
