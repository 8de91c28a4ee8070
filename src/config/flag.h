// Option descriptions: what one command-line option is called, where its
// value may come from, its type, default, help text and validation.
//
// Option groups (LoggingFlags, ServerFlags, ...) return fresh lists of Flag,
// written as tables of designated initialisers; a Command (command.h)
// attaches them to a CLI11 app and resolves their values. Flags are plain
// values; thread-compatible.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace pixtrand::config {

// The value types. The order matches the alternatives of FlagValue.
enum class FlagType { kString, kStringList, kBool, kDuration, kInt64, kUint32, kUint64, kFloat64 };

using FlagValue = std::variant<std::string, std::vector<std::string>, bool, base::Duration, int64_t, uint32_t,
                               uint64_t, double>;

// One place a value can come from besides the command line.
struct ValueSource {
  enum class Kind { kEnv, kFile };
  Kind kind;
  std::string name;  // environment variable, or configuration file name
  std::string key;   // the dotted key looked up in the file (kFile only)
};

// The sources of one option: each environment variable in order, then
// "config.yaml", "config.yml" and "config.json" in the working directory, all
// looking up `key`.
std::vector<ValueSource> FromConfig(const std::string& key, const std::vector<std::string>& env_vars);

// Validation of an explicitly given value (never of the default); returns the
// message on failure. For a list option it sees all items given so far.
using Validator = std::function<base::Status(const FlagValue& value)>;

struct Flag {
  std::string name{};                  // primary name, given as --name
  std::vector<std::string> aliases{};  // further command-line names
  std::vector<ValueSource> sources{};  // from FromConfig, or empty (command line only)
  FlagType type = FlagType::kString;
  FlagValue default_value{};  // must hold the alternative of `type`
  std::string help{};
  Validator validate{};  // may be empty
  bool hidden = false;   // left out of the help output
  // The value is a secret (an access token): its default is not shown in the
  // help output and its values are never repeated in error messages.
  bool sensitive = false;
};

}  // namespace pixtrand::config
