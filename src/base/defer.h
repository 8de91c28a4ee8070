// Defer runs a function when it goes out of scope: clean-up on every way out
// of a block (return, failure or exception). Deferred functions run in reverse
// order of declaration, as destructors do. The function is held by value (no
// std::function, no allocation):
//
//   base::Defer close([&] { ::close(fd); });
//
// The function runs in a destructor, so it must not throw. Not thread-safe;
// owned by one scope.
#pragma once

#include <utility>

namespace pixtrand::base {

template <class F>
class [[nodiscard]] Defer {
 public:
  explicit Defer(F fn) : fn_(std::move(fn)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  ~Defer() {
    if (armed_) fn_();
  }
  // Runs the function now instead of at scope end.
  void RunNow() {
    if (std::exchange(armed_, false)) fn_();
  }
  // Forgets the function.
  void Dismiss() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

template <class F>
Defer(F) -> Defer<F>;

}  // namespace pixtrand::base
