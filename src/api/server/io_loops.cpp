/*
 * Spreads connections over several single-threaded event loops. Start pairs loops with threads
 * from the front, Next deals out the loops that got one, and Stop drops the work guards and joins.
 */
#include "api/server/io_loops.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <string>
#include <system_error>

#include "base/log.h"

namespace pixtrand::api {

// The loop's poller is made with its first timer or socket; making it now
// fixes the server's descriptors once it listens.
IOLoops::Loop::Loop() : work(boost::asio::make_work_guard(ctx)) {
  boost::asio::steady_timer make_poller(ctx);
}

IOLoops::IOLoops(int n) {
  for (int i = 0; i < std::max(1, n); ++i) loops_.push_back(std::make_unique<Loop>());
}

base::Status IOLoops::Start() {
  for (auto& l : loops_) {
    try {
      // Captures the Loop itself, not the vector's pointer to it.
      threads_.emplace_back([&l = *l] { run(l); });
    } catch (const std::system_error& e) {
      if (threads_.empty()) return base::Fail(std::string("failed to start server threads: ") + e.what());
      base::log::Warn("http: fewer I/O threads than asked for",
                      {{"err", e.what()}, {"threads", static_cast<int>(threads_.size())}});
      break;
    }
  }
  running_ = threads_.size();
  return base::Ok();
}

boost::asio::io_context& IOLoops::Next() {
  boost::asio::io_context& ctx = loops_[next_]->ctx;
  // Start gives up at the first failure, so the loops with threads are the first running_ ones:
  // with four loops and two threads the turns go 0, 1, 0, 1. The minimum of 1 avoids a division by
  // zero before Start.
  next_ = (next_ + 1) % std::max<std::size_t>(running_, 1);
  return ctx;
}

void IOLoops::Stop() {
  // Without its guard a loop's run() returns once its pending operations are done, so the joins
  // below wait for those too.
  for (auto& l : loops_) l->work.reset();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void IOLoops::run(Loop& l) {
  // An exception from a handler leaves run() without stopping the context, so it can be called
  // again without restart().
  for (;;) {
    try {
      l.ctx.run();  // until Stop drops the work guard
      return;
    } catch (const std::exception& e) {
      base::log::Error("http: unexpected failure on an I/O thread", {{"err", e.what()}});
    } catch (...) {
      base::log::Error("http: unexpected failure on an I/O thread", {{"err", "unknown exception"}});
    }
  }
}

}  // namespace pixtrand::api
