// Notification: an event that happens once, and that any number of threads
// can wait for (absl::Notification with the program's scopes). Notify may be
// called any number of times, from any thread; only the first counts. Every
// wait ends when the caller's scope ends or its deadline passes.
//
// OneShot<T>: the same with a value: Set hands one value to whoever waits
// (the first Set wins), Close ends the wait without one. A reply delivered
// into a OneShot never waits for its reader.
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"

namespace pixtrand::base {

class Notification {
 public:
  Notification() = default;
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  void Notify() {
    {
      std::lock_guard lock(mu_);
      notified_ = true;
    }
    cv_.notify_all();
  }
  bool HasBeenNotified() const {
    std::lock_guard lock(mu_);
    return notified_;
  }
  // True once notified; false when ctx ended or the deadline passed first.
  bool Wait(const Context& ctx, std::optional<TimePoint> deadline = std::nullopt) const {
    std::unique_lock lock(mu_);
    if (deadline) return cv_.wait_until(lock, ctx.StopToken(), *deadline, [&] { return notified_; });
    return cv_.wait(lock, ctx.StopToken(), [&] { return notified_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool notified_ = false;
};

template <class T>
class OneShot {
 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // Keeps v for the waiter unless a value came first or the slot was closed;
  // false then (v is dropped).
  bool Set(T v) {
    {
      std::lock_guard lock(mu_);
      if (done_) return false;
      value_ = std::move(v);
      done_ = true;
    }
    cv_.notify_all();
    return true;
  }
  // Ends the wait without a value (unless one came first).
  void Close() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  // The value; nullopt when the slot was closed without one, or when ctx
  // ended first (tell the two apart with ctx.Done()). Takes the value: a
  // second call finds none.
  std::optional<T> Wait(const Context& ctx) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, ctx.StopToken(), [&] { return done_; });
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> value_;
  bool done_ = false;
};

}  // namespace pixtrand::base
