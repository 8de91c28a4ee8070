// The small endpoints of the service: the greeting ("GET /", also every
// path no other route takes) and the health probe ("GET /healthz"). They
// never fail and hold no state; thread-safe.
#pragma once

#include <string_view>

#include "api/http/request.h"
#include "api/http/response_writer.h"

namespace pixtrand::api {

// The greeting: the service's display name, a blank and the implementation
// language in parentheses; one line without a line end.
inline constexpr std::string_view kGreeting = "pixtrand (C++)";

// Writes the greeting with status 200.
void HandleGetGreeting(ResponseWriter& w, Request& r);
// Writes status 200 and the body "OK", under the span "HandleGetHealthz" of
// the tracer "pixtrand/pkg/api" from the request scope.
void HandleGetHealthz(ResponseWriter& w, Request& r);

}  // namespace pixtrand::api
