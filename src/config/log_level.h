// LogLevel: the text form of the logger's minimum level, as written in the
// option log.level. Plain value; thread-compatible.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace pixtrand::config {

class LogLevel {
 public:
  LogLevel() = default;
  explicit LogLevel(std::string text) : text_(std::move(text)) {}

  // The text itself.
  const std::string& String() const { return text_; }
  // "debug", "info", "warn" or "error" in any letter case; anything else
  // fails with "unknown log level: %s" (the text as given).
  base::Result<base::log::Level> ToLevel() const;

  friend bool operator==(const LogLevel&, const LogLevel&) = default;

 private:
  std::string text_;
};

// The four levels, lowest first.
inline constexpr std::array<std::string_view, 4> kLogLevels = {"debug", "info", "warn", "error"};

}  // namespace pixtrand::config
