// Request targets as they may be logged: the value of every renderKey query
// parameter (the key that opens the dashboard for the browser) is replaced
// by kRedactedValue, so the key never reaches a log line. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "api/http/request.h"

namespace pixtrand::api::middleware {

inline constexpr std::string_view kRedactedValue = "REDACTED";

// The request target as received (path and query), with every renderKey
// value masked. Parameters are matched by their decoded name, so an escaped
// spelling of the name is masked too.
std::string RedactTarget(const Request& r);

}  // namespace pixtrand::api::middleware
