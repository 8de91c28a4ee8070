// The plain-text error reply that every error answer of the HTTP service
// uses: Content-Type "text/plain; charset=utf-8", X-Content-Type-Options
// "nosniff", any Content-Length set earlier removed, the status, and the
// message followed by one line feed as the body. Thread-safe.
#pragma once

#include <string_view>

#include "api/http/response_writer.h"

namespace pixtrand::api {

void Error(ResponseWriter& w, std::string_view message, int status);

}  // namespace pixtrand::api
