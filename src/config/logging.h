// The logging option group: log.level, carried by the root command (and so
// accepted by every subcommand). The root command's start hook turns it into
// the logger's minimum level.
#pragma once

#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "config/command.h"
#include "config/flag.h"
#include "config/log_level.h"

namespace pixtrand::config {

inline constexpr char kLogLevelFlag[] = "log.level";

// A fresh list holding the log.level option.
std::vector<Flag> LoggingFlags();

// The level named by log.level. Failure: "failed to parse log level: %w"
// around "unknown log level: %s".
base::Result<base::log::Level> LoggingConfigFromCommand(const Command& command);

}  // namespace pixtrand::config
