// Durations: signed nanosecond counts written with units ("1m30s", "1.5s",
// "300ms"). ParseDuration accepts one or more decimal numbers, each with an
// optional fraction and a unit (ns, us, µs, ms, s, m, h), an optional leading
// sign and the bare "0". FormatDuration writes the canonical form: hours,
// minutes and seconds with a decimal fraction, below one second in ms, µs or
// ns, and zero as "0s". Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pixtrand::base {

using Duration = std::chrono::nanoseconds;

Result<Duration> ParseDuration(std::string_view text);
std::string FormatDuration(Duration d);

}  // namespace pixtrand::base
