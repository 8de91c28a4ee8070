#include "api/server/server_threads.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <exception>
#include <system_error>

#include "base/log.h"

namespace pixtrand::api {

namespace {

using namespace std::chrono_literals;

// How often the monitor looks while handlers run, and while none does.
constexpr auto kBusyTick = 1ms;
constexpr auto kIdleTick = 100ms;
// After a thread failed to start, how long until the next is tried, and how
// often the failure is logged at most.
constexpr auto kSpawnRetry = 1s;
constexpr auto kSpawnLogEvery = 30s;

// The worker running on this thread, if it is one of a set.
thread_local void* tl_worker = nullptr;
// Set by a retirement request on the thread that runs it.
thread_local bool tl_retire = false;

std::jthread startThread(std::function<void()> body) { return std::jthread(std::move(body)); }

}  // namespace

int DefaultMaxServerThreads(int io_threads) { return std::max(64, 32 * io_threads); }

ServerThreads::ServerThreads(boost::asio::io_context& ioc, int min_free, int max_threads,
                             base::Duration keep_idle, ThreadStarter start)
    : ioc_(ioc),
      min_free_(std::max(1, min_free)),
      max_threads_(std::max(min_free_ + 1, max_threads)),
      max_handlers_(max_threads_ - min_free_),
      keep_idle_(keep_idle),
      start_(start ? std::move(start) : ThreadStarter(startThread)) {}

ServerThreads::~ServerThreads() { Join(); }

base::Status ServerThreads::Start() {
  std::lock_guard lock(mu_);
  for (int i = 0; i < min_free_; ++i) {
    if (!spawnLocked() && threads_.load() == 0) return base::Fail("failed to start server threads");
  }
  next_retire_ = base::Clock::now() + keep_idle_;
  try {
    monitor_ = std::jthread([this](std::stop_token stop) { monitor(stop); });
  } catch (const std::system_error& e) {
    return base::Fail(std::string("failed to start the server threads' monitor: ") + e.what());
  }
  return base::Ok();
}

bool ServerThreads::spawnLocked() {
  const auto now = base::Clock::now();
  if (threads_.load(std::memory_order_relaxed) >= max_threads_ || now < spawn_retry_at_) return false;
  auto owned = std::make_unique<Worker>();
  Worker* w = owned.get();
  workers_.push_back(std::move(owned));
  w->self = std::prev(workers_.end());
  threads_.fetch_add(1, std::memory_order_relaxed);
  try {
    w->thread = start_([this, w] { run(w); });
  } catch (const std::exception& e) {
    threads_.fetch_sub(1, std::memory_order_relaxed);
    workers_.erase(w->self);
    spawn_failing_.store(true);
    spawn_retry_at_ = now + kSpawnRetry;
    if (now >= next_spawn_log_) {
      next_spawn_log_ = now + kSpawnLogEvery;
      base::log::Warn("http: cannot start a server thread; requests beyond the running threads get 503",
                      {{"err", e.what()}, {"threads", threads_.load(std::memory_order_relaxed)}});
    }
    return false;
  }
  spawn_failing_.store(false, std::memory_order_relaxed);
  return true;
}

void ServerThreads::run(Worker* w) {
  tl_worker = w;
  tl_retire = false;
  while (!tl_retire) {
    try {
      if (ioc_.run_one() == 0) break;  // out of work: the server is shutting down
    } catch (const std::exception& e) {
      base::log::Error("http: unexpected failure on a server thread", {{"err", e.what()}});
    } catch (...) {
      base::log::Error("http: unexpected failure on a server thread", {{"err", "unknown exception"}});
    }
  }
  tl_worker = nullptr;
  std::lock_guard lock(mu_);
  threads_.fetch_sub(1, std::memory_order_relaxed);
  // Hand the thread to whoever joins next; it only returns from here on.
  retired_.push_back(std::move(*w->self));
  workers_.erase(w->self);
  if (workers_.empty()) all_retired_.notify_all();
}

bool ServerThreads::TryEnter() {
  // While threads cannot be started, one of those running stays free for I/O.
  const int limit = spawn_failing_.load(std::memory_order_relaxed)
                        ? std::min(max_handlers_, std::max(1, threads_.load(std::memory_order_relaxed) - 1))
                        : max_handlers_;
  if (busy_.fetch_add(1, std::memory_order_relaxed) >= limit) {
    busy_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  if (auto* w = static_cast<Worker*>(tl_worker)) w->seq.fetch_add(1, std::memory_order_relaxed);
  // Bring an idle monitor back to its short tick.
  if (monitor_idle_.load(std::memory_order_relaxed) && monitor_idle_.exchange(false)) {
    std::lock_guard lock(mu_);
    wake_monitor_ = true;
    monitor_cv_.notify_one();
  }
  return true;
}

void ServerThreads::Leave() {
  if (auto* w = static_cast<Worker*>(tl_worker)) w->seq.fetch_add(1, std::memory_order_relaxed);
  busy_.fetch_sub(1, std::memory_order_relaxed);
}

void ServerThreads::monitor(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const bool idle = busy_.load(std::memory_order_relaxed) == 0;
    monitor_idle_.store(idle, std::memory_order_relaxed);
    monitor_cv_.wait_for(lock, stop, idle ? base::Duration(kIdleTick) : base::Duration(kBusyTick),
                         [this] { return wake_monitor_; });
    wake_monitor_ = false;
    if (stop.stop_requested() || stopped_) break;
    lookLocked(base::Clock::now());
    if (!retired_.empty()) {
      std::vector<std::unique_ptr<Worker>> done;
      done.swap(retired_);
      lock.unlock();
      done.clear();  // joins threads that are past their last use of the set
      lock.lock();
    }
  }
}

void ServerThreads::lookLocked(base::TimePoint now) {
  int held = 0;
  for (auto& w : workers_) {
    const uint64_t seq = w->seq.load(std::memory_order_relaxed);
    if ((seq & 1) != 0 && seq == w->seen) ++held;  // in the same handler as at the last look
    w->seen = seq;
  }
  peak_held_ = std::max(peak_held_, held);
  int free = threads_.load(std::memory_order_relaxed) - held;
  // Once enough threads are free again, a past failure to start one no
  // longer limits the handlers; the next need tries again.
  if (free >= min_free_) spawn_failing_.store(false, std::memory_order_relaxed);
  for (; free < min_free_; ++free) {
    if (!spawnLocked()) break;
  }
  if (now < next_retire_) return;
  next_retire_ = now + keep_idle_;
  // Threads that even the most held-up moment since the last time did not
  // need; whichever threads run the requests end.
  const int surplus = threads_.load(std::memory_order_relaxed) - (peak_held_ + min_free_);
  for (int i = 0; i < surplus; ++i) {
    boost::asio::post(ioc_, [] { tl_retire = true; });
  }
  peak_held_ = held;
}

void ServerThreads::Join() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  if (monitor_.joinable()) {
    monitor_.request_stop();
    monitor_.join();
  }
  std::vector<std::unique_ptr<Worker>> done;
  {
    std::unique_lock lock(mu_);
    all_retired_.wait(lock, [this] { return workers_.empty(); });
    done.swap(retired_);
  }
  done.clear();
}

std::size_t ServerThreads::Threads() const { return static_cast<std::size_t>(threads_.load()); }

}  // namespace pixtrand::api
