/*
 * Declares the log.level option and converts its resolved text to a logger level.
 * LogLevel::ToLevel decides both in the validator and in the converter, so the two accept the same
 * words.
 */
#include "config/logging.h"

namespace pixtrand::config {

std::vector<Flag> LoggingFlags() {
  std::string levels;
  // The separator goes before every level but the first, giving "debug, info, warn, error".
  for (const auto level : kLogLevels) levels += (levels.empty() ? "" : ", ") + std::string(level);
  return {
      Flag{
          .name = kLogLevelFlag,
          .sources = FromConfig(kLogLevelFlag, {"LOG_LEVEL"}),
          .type = FlagType::kString,
          .default_value = std::string("info"),
          .help = "The minimum level to log at (enum: " + levels + ")",
          .validate = [](const FlagValue& v) -> base::Status {
            if (auto level = LogLevel(std::get<std::string>(v)).ToLevel(); !level)
              return base::Fail(level.error());
            return base::Ok();
          },
      },
  };
}

base::Result<base::log::Level> LoggingConfigFromCommand(const Command& command) {
  auto level = LogLevel(command.String(kLogLevelFlag)).ToLevel();
  if (!level) return base::Fail(base::Error::Wrap("failed to parse log level", level.error()));
  return *level;
}

}  // namespace pixtrand::config
