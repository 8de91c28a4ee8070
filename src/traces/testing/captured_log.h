// Test helper: captures the default logger's lines while alive, then puts
// the previous default logger back. Thread-safe reads.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace pixtrand::traces::testing {

class CapturedLog {
 public:
  CapturedLog() : saved_(base::log::Default()) {
    auto sink = std::make_shared<base::log::Sink>([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    base::log::SetDefault(
        base::log::Logger(std::make_shared<base::log::TextHandler>(sink, base::log::Level::kDebug)));
  }
  ~CapturedLog() { base::log::SetDefault(saved_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // The lines that contain the text.
  std::vector<std::string> Lines(std::string_view containing = "") const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(containing) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  base::log::Logger saved_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace pixtrand::traces::testing
