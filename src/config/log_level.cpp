/*
 * Maps level text to the logger's level by comparing a lowercased copy, which leaves the original
 * text available for the failure message.
 */
#include "config/log_level.h"

#include "base/text.h"

namespace pixtrand::config {

base::Result<base::log::Level> LogLevel::ToLevel() const {
  const std::string lower = base::ToLower(text_);
  if (lower == "debug") return base::log::Level::kDebug;
  if (lower == "info") return base::log::Level::kInfo;
  if (lower == "warn") return base::log::Level::kWarn;
  if (lower == "error") return base::log::Level::kError;
  return base::Fail("unknown log level: " + text_);
}

}  // namespace pixtrand::config
