// Channel<T>: a bounded, closable queue between threads.
//
// Send blocks while the queue is full, Recv while it is empty; both end early
// when their Context ends. A capacity of 0 makes a hand-over channel: Send
// waits until a receiver is waiting. After Close, Send fails and Recv drains
// what is queued, then reports the end. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace pixtrand::base {

enum class ChanStatus { kOk, kClosed, kDone };

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues v; kDone if ctx ended first, kClosed if the channel is closed.
  ChanStatus Send(const Context& ctx, T v) {
    std::unique_lock lock(mu_);
    const bool ready = cv_.wait(lock, ctx.StopToken(), [&] { return closed_ || hasRoom(); });
    if (closed_) return ChanStatus::kClosed;
    if (!ready) return ChanStatus::kDone;
    items_.push_back(std::move(v));
    lock.unlock();
    cv_.notify_all();
    return ChanStatus::kOk;
  }

  // Queues v only if there is room now.
  bool TrySend(T v) {
    std::unique_lock lock(mu_);
    if (closed_ || !hasRoom()) return false;
    items_.push_back(std::move(v));
    lock.unlock();
    cv_.notify_all();
    return true;
  }

  // The next item; nullopt when ctx ended or the channel is closed and empty.
  std::optional<T> Recv(const Context& ctx, ChanStatus* status = nullptr) {
    std::unique_lock lock(mu_);
    ++receivers_;
    cv_.notify_all();
    const bool ready = cv_.wait(lock, ctx.StopToken(), [&] { return closed_ || !items_.empty(); });
    --receivers_;
    if (!items_.empty()) {
      T v = std::move(items_.front());
      items_.pop_front();
      lock.unlock();
      cv_.notify_all();
      if (status) *status = ChanStatus::kOk;
      return v;
    }
    if (status) *status = ready ? ChanStatus::kClosed : ChanStatus::kDone;
    return std::nullopt;
  }

  std::optional<T> TryRecv() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    cv_.notify_all();
    return v;
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  bool hasRoom() const {
    if (capacity_ == 0) return receivers_ > items_.size();
    return items_.size() < capacity_;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  size_t receivers_ = 0;
  bool closed_ = false;
};

}  // namespace pixtrand::base
