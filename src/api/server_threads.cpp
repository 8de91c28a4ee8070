#include "api/server_threads.h"

#include <algorithm>
#include <boost/asio/post.hpp>

namespace pixtrand::api {

namespace {

using namespace std::chrono_literals;

// How often the monitor looks while handlers run, and while none does.
constexpr auto kBusyTick = 1ms;
constexpr auto kIdleTick = 100ms;

// The worker running on this thread, if it is one of a set.
thread_local void* tl_worker = nullptr;
// Set by a retirement request on the thread that runs it.
thread_local bool tl_retire = false;

}  // namespace

ServerThreads::ServerThreads(boost::asio::io_context& ioc, int min_free, base::Duration keep_idle)
    : ioc_(ioc), min_free_(std::max(1, min_free)), keep_idle_(keep_idle) {}

ServerThreads::~ServerThreads() { Join(); }

void ServerThreads::Start() {
  std::lock_guard lock(mu_);
  for (int i = 0; i < min_free_; ++i) spawnLocked();
  next_retire_ = base::Clock::now() + keep_idle_;
  monitor_ = std::jthread([this](std::stop_token stop) { monitor(stop); });
}

void ServerThreads::spawnLocked() {
  auto owned = std::make_unique<Worker>();
  Worker* w = owned.get();
  workers_.push_back(std::move(owned));
  w->self = std::prev(workers_.end());
  threads_.fetch_add(1, std::memory_order_relaxed);
  w->thread = std::jthread([this, w] { run(w); });
}

void ServerThreads::run(Worker* w) {
  tl_worker = w;
  tl_retire = false;
  while (!tl_retire) {
    if (ioc_.run_one() == 0) break;  // out of work: the server is shutting down
  }
  tl_worker = nullptr;
  std::lock_guard lock(mu_);
  threads_.fetch_sub(1, std::memory_order_relaxed);
  // Hand the thread to whoever joins next; it only returns from here on.
  retired_.push_back(std::move(*w->self));
  workers_.erase(w->self);
  if (workers_.empty()) all_retired_.notify_all();
}

void ServerThreads::Enter() {
  if (auto* w = static_cast<Worker*>(tl_worker)) w->seq.fetch_add(1, std::memory_order_relaxed);
  busy_.fetch_add(1, std::memory_order_relaxed);
  // Bring an idle monitor back to its short tick.
  if (monitor_idle_.load(std::memory_order_relaxed) && monitor_idle_.exchange(false)) {
    std::lock_guard lock(mu_);
    wake_monitor_ = true;
    monitor_cv_.notify_one();
  }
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
  for (int free = threads_.load(std::memory_order_relaxed) - held; free < min_free_; ++free) spawnLocked();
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
