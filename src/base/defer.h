// Defer runs a function when it goes out of scope: clean-up on every way out
// of a block (return, failure or exception). Deferred functions run in reverse
// order of declaration, as destructors do. Not thread-safe; owned by one scope.
#pragma once

#include <functional>
#include <utility>

namespace pixtrand::base {

class Defer {
 public:
  explicit Defer(std::function<void()> fn) : fn_(std::move(fn)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  Defer(Defer&& other) noexcept : fn_(std::exchange(other.fn_, nullptr)) {}
  ~Defer() {
    if (fn_) fn_();
  }
  // Runs the function now instead of at scope end.
  void RunNow() {
    if (auto fn = std::exchange(fn_, nullptr)) fn();
  }
  // Forgets the function.
  void Dismiss() { fn_ = nullptr; }

 private:
  std::function<void()> fn_;
};

}  // namespace pixtrand::base
