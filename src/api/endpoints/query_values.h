// Parsers of the render endpoints' query values: decimal integers, floating
// point numbers and time limits. Each failure is a short description of the
// problem with the text quoted ("invalid integer \"12a\""), which the
// endpoints put after "invalid '<name>' query parameter: ". Pure functions;
// thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace pixtrand::api {

// A decimal integer with an optional sign that fits 64 bits.
base::Result<int64_t> ParseInteger(std::string_view text);

// A decimal floating-point number (optional sign, fraction, exponent), or
// "inf", "infinity" or "nan" in any letter case; one outside the range of a
// double fails.
base::Result<double> ParseFloat(std::string_view text);

// Whether the text is a count of whole seconds: only decimal digits.
bool IsWholeSeconds(std::string_view text);

// A time limit: whole seconds (IsWholeSeconds) or a duration with units
// ("90s", "1m30s", "-5s"). Whole seconds whose count of nanoseconds does not
// fit a signed 64-bit number fail instead of wrapping around.
base::Result<base::Duration> ParseTimeout(std::string_view text);

}  // namespace pixtrand::api
