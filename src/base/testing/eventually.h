// Eventually: the one way tests wait for a condition that another thread or
// process makes true. Polls the condition (every millisecond at first, then
// less often) until it holds or the time runs out, and returns its last
// value, so an assertion on it fails with a message instead of hanging. Tests
// use it instead of fixed sleeps and tight timing checks, which fail on a
// loaded machine. Header-only; thread-safe as far as the condition is.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace pixtrand::base::testing {

inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace pixtrand::base::testing
