// ContinuationPool: the threads that let a render's paused browser requests
// go on. With request interception on, the browser pauses every request of
// the page until it is continued. The network listener runs on the driver's
// task and must never wait for the browser, so it hands each paused request
// here (Post never waits); a few threads of the pool's own send the
// continuations, each waiting for the browser's answer.
//
// Bounds: at most kMaxWorkers threads, started only as the backlog needs
// them (a page that makes no request starts none), so a page with thousands
// of sub-resources costs four threads, not thousands; at most kMaxQueued
// requests wait, after which Post refuses (the render then fails: a page
// that keeps that many requests paused has stopped being a page we can
// render). Each continuation is one round trip of well under a millisecond,
// so the backlog drains far faster than a page can fill it.
//
// An exception escaping a job is caught on its thread (base::Guard) and
// handed to the pool's jobFailed, which logs it and fails the render; the
// thread goes on with the next job.
//
// Owned by the render: Stop (also run by the destructor) ends the pool's
// scope, which ends the round trips in progress, and joins the threads, so
// no continuation outlives its render. Jobs still queued then are dropped.
// Thread-safe; Stop must not be called from a job.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"

namespace pixtrand::service {

class ContinuationPool {
 public:
  static constexpr size_t kMaxWorkers = 4;
  static constexpr size_t kMaxQueued = 8192;

  // A job runs under the pool's scope, which ends with parent or at Stop.
  using Job = std::function<void(const base::Context&)>;
  // Told the text of an exception that escaped a job, on the job's thread;
  // must not throw.
  using JobFailed = std::function<void(std::string_view what)>;

  // The pool's scope ends with parent but keeps nothing parent carries
  // alive.
  ContinuationPool(const base::Context& parent, JobFailed jobFailed);
  ~ContinuationPool();
  ContinuationPool(const ContinuationPool&) = delete;
  ContinuationPool& operator=(const ContinuationPool&) = delete;

  // Queues a job without waiting. False when kMaxQueued jobs wait already,
  // when the pool has stopped, or when no thread could be started to run it.
  [[nodiscard]] bool Post(Job job);

  // Ends the pool (see above); returns once every thread has finished.
  void Stop();

  bool Stopped() const;

 private:
  friend struct ContinuationPoolTestPeer;
  // Threads started so far.
  size_t workers() const;
  void work();

  const JobFailed jobFailed_;
  std::unique_ptr<base::DoneCallback> link_;
  base::CancelScope scope_;
  base::Channel<Job> queue_{kMaxQueued};

  mutable std::mutex mu_;  // guards workers_, started_, idle_ and stopped_
  std::vector<std::jthread> workers_;
  size_t started_ = 0;
  size_t idle_ = 0;
  bool stopped_ = false;
};

}  // namespace pixtrand::service
