// Written syntax of option values: how the text of an option, from the
// command line, an environment variable or a configuration file, becomes a
// typed value. Shared by every option group so that all sources read values
// the same way. Pure functions; thread-safe.
//
// Integers follow the common base-prefix rules: decimal digits, or 0x/0X,
// 0o/0O, 0b/0B followed by hexadecimal, octal or binary digits; a leading 0
// alone means octal; one underscore may separate two digits (or a prefix and
// a digit). Signed integers take an optional leading + or -; unsigned ones
// take no sign. Values outside the type's range fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "config/flag.h"

namespace pixtrand::config {

// 1, t, T, TRUE, true, True are true; 0, f, F, FALSE, false, False are false.
base::Result<bool> ParseBool(std::string_view text);
base::Result<int64_t> ParseInt64(std::string_view text);
base::Result<uint32_t> ParseUint32(std::string_view text);
base::Result<uint64_t> ParseUint64(std::string_view text);
// A decimal number with optional sign, fraction and exponent (1, -2.5,
// 1e3, .5). Infinities, NaN and values beyond the double range fail.
base::Result<double> ParseFloat64(std::string_view text);

// Parses text as a value of the given scalar type (not kStringList, whose
// items are split by the caller).
base::Result<FlagValue> ParseValue(FlagType type, std::string_view text);

// The value as it is written in help output: texts as written, lists joined
// with commas, durations in their canonical form.
std::string FormatValue(const FlagValue& value);

// Name of a flag type for help output ("string", "duration", "int", ...).
std::string_view TypeName(FlagType type);

}  // namespace pixtrand::config
