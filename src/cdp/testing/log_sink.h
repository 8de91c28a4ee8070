// Test helpers: a LogFunc that records formatted lines, and (from base) the
// bounded wait for a condition that another task makes true. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/testing/eventually.h"
#include "cdp/logf.h"

namespace pixtrand::cdp::testing {

class LogSink {
 public:
  LogFunc Func() {
    return [this](fmt::string_view format, fmt::format_args args) {
      std::string line = FormatLog(format, args);
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
      cv_.notify_all();
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits (at most timeout) for a line containing text.
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The one bounded wait of the tests for a condition another task makes true.
using base::testing::Eventually;

}  // namespace pixtrand::cdp::testing
