// Context: a cancellation scope with an optional deadline that carries values.
//
// A Context is a cheap shared handle. Child scopes (WithCancel, WithDeadline,
// WithTimeout) end when their parent ends; WithValue children share their
// parent's cancellation; WithoutCancel keeps the values but never ends.
// Err() is exactly Canceled or DeadlineExceeded (compare with base::Is).
//
// Waiting: every blocking wait in the program takes a Context and ends when
// it ends. StopToken() plugs into std::condition_variable_any waits and
// std::stop_callback; Wait/WaitFor/WaitUntil cover plain sleeping.
//
// Scope-end callbacks (DoneCallback, std::stop_callback on StopToken) run on
// the thread that ends the scope, the deadline thread included: they must
// neither block nor throw (see DoneCallback).
//
// Thread-safe: all operations may be called from any thread. Cancel functions
// may be called any number of times.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/duration.h"
#include "base/error.h"

namespace pixtrand::base {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// The error of a scope that was cancelled.
extern const Error Canceled;
// The error of a scope whose deadline passed.
extern const Error DeadlineExceeded;

class Context {
 public:
  struct State;

  // The background scope: never ends, has no values.
  Context();
  static Context Background() { return Context(); }

  // Whether the scope has ended.
  bool Done() const;
  // No error while running; Canceled or DeadlineExceeded once ended.
  Error Err() const;
  std::optional<TimePoint> Deadline() const;
  // A token whose stop is requested when the scope ends.
  std::stop_token StopToken() const;

  // Blocks until the scope ends.
  void Wait() const;
  // Blocks until the scope ends or the duration passes; true if the scope ended.
  bool WaitFor(Duration d) const;
  bool WaitUntil(TimePoint t) const;

  // The value stored under key by this scope or its nearest ancestor, or null.
  const std::any* Value(const void* key) const;
  template <class T>
  const T* Get(const void* key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

using CancelFunc = std::function<void()>;

struct CancelScope {
  Context ctx;
  CancelFunc cancel;
};

// A child that ends when cancel is called or the parent ends.
CancelScope WithCancel(const Context& parent);
// A child that also ends (with DeadlineExceeded) at the deadline.
CancelScope WithDeadline(const Context& parent, TimePoint deadline);
CancelScope WithTimeout(const Context& parent, Duration timeout);
// The number of scopes whose deadline the process-wide timer still waits
// for (a scope leaves the timer when it ends or goes); for tests.
size_t PendingDeadlines();

// A child carrying one more value; ends with its parent.
Context WithValue(const Context& parent, const void* key, std::any value);
// A scope with the parent's values that is never cancelled.
Context WithoutCancel(const Context& parent);

// Runs fn once the scope ends (at once, on the constructing thread, if it
// has ended already). fn runs on the thread that ends the scope: whoever
// cancels it, or the process-wide deadline thread when its deadline passes,
// in a path that cannot report failures and that every scope of the process
// with a deadline shares. So fn must be quick and must not block: no
// waiting for a process, a browser, a reply or a lock held across any of
// them; it may signal, cancel another scope or take a short lock. And it
// must not throw: an exception escaping fn is logged ("unexpected failure in
// a scope-end callback") and dropped. Destroying the handle unregisters fn,
// waiting for a run of it in progress on another thread; fn must not
// outlive what it captures.
class DoneCallback {
 public:
  DoneCallback(const Context& ctx, std::function<void()> fn);
  DoneCallback(const DoneCallback&) = delete;
  DoneCallback& operator=(const DoneCallback&) = delete;

 private:
  std::stop_callback<std::function<void()>> cb_;
};

// A scope for a long-lived task: it ends when parent ends (keeping parent's
// deadline) or when cancel is called, like WithCancel(parent), but it keeps
// neither parent nor the values parent carries alive, so an object that
// stores such a scope does not own whatever the caller's scope owns. link
// ties the scope to parent; keep it as long as the scope.
CancelScope WithCancelLinked(const Context& parent, std::unique_ptr<DoneCallback>& link);

}  // namespace pixtrand::base
