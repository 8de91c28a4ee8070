#include "api/server_threads.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace pixtrand::api {

namespace {
// Set by a retirement request on the thread that runs it.
thread_local bool tl_retire = false;
}  // namespace

ServerThreads::ServerThreads(boost::asio::io_context& ioc, int min_free, base::Duration keep_idle)
    : ioc_(ioc),
      min_free_(std::max(1, min_free)),
      keep_idle_(keep_idle),
      timer_strand_(boost::asio::make_strand(ioc)),
      timer_(timer_strand_) {}

ServerThreads::~ServerThreads() { Join(); }

void ServerThreads::Start() {
  {
    std::lock_guard lock(mu_);
    for (int i = 0; i < min_free_; ++i) spawnLocked();
  }
  boost::asio::post(timer_strand_, [this] { scheduleCheck(); });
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
  tl_retire = false;
  while (!tl_retire) {
    if (ioc_.run_one() == 0) break;  // out of work: the server is shutting down
  }
  std::lock_guard lock(mu_);
  threads_.fetch_sub(1, std::memory_order_relaxed);
  // Hand the thread to whoever joins next; it only returns from here on.
  retired_.push_back(std::move(*w->self));
  workers_.erase(w->self);
  if (workers_.empty()) all_retired_.notify_all();
}

void ServerThreads::Enter() {
  const int busy = busy_.fetch_add(1, std::memory_order_acq_rel) + 1;
  int peak = peak_busy_.load(std::memory_order_relaxed);
  while (busy > peak && !peak_busy_.compare_exchange_weak(peak, busy, std::memory_order_relaxed)) {
  }
  // Spawning only when no thread at all would be left free keeps the set
  // small when handlers merely wait for a processor; the next handler to
  // start after a long one blocked brings the free count back up.
  if (threads_.load(std::memory_order_acquire) - busy >= 1) return;
  bool spawned = false;
  {
    std::lock_guard lock(mu_);
    if (!stopped_ && threads_.load(std::memory_order_relaxed) - busy_.load(std::memory_order_relaxed) < 1) {
      spawnLocked();
      spawned = true;
    }
  }
  if (spawned) reapRetired();
}

void ServerThreads::Leave() { busy_.fetch_sub(1, std::memory_order_acq_rel); }

void ServerThreads::scheduleCheck() {
  timer_.expires_after(keep_idle_);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) check();
  });
}

void ServerThreads::check() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
  }
  // Threads that even the busiest moment since the last check did not need.
  const int busy = busy_.load(std::memory_order_relaxed);
  const int peak = std::max(peak_busy_.exchange(busy, std::memory_order_relaxed), busy);
  const int surplus = threads_.load(std::memory_order_relaxed) - std::max(min_free_, peak + 1);
  for (int i = 0; i < surplus; ++i) {
    boost::asio::post(ioc_, [] { tl_retire = true; });
  }
  reapRetired();
  scheduleCheck();
}

void ServerThreads::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  boost::asio::post(timer_strand_, [this] { timer_.cancel(); });
}

void ServerThreads::reapRetired() {
  std::vector<std::unique_ptr<Worker>> done;
  {
    std::lock_guard lock(mu_);
    if (retired_.empty()) return;
    done.swap(retired_);
  }
  done.clear();  // joins threads that are past their last use of the set
}

void ServerThreads::Join() {
  std::vector<std::unique_ptr<Worker>> done;
  {
    std::unique_lock lock(mu_);
    stopped_ = true;
    all_retired_.wait(lock, [this] { return workers_.empty(); });
    done.swap(retired_);
  }
  done.clear();
}

std::size_t ServerThreads::Threads() const { return static_cast<std::size_t>(threads_.load()); }

}  // namespace pixtrand::api
