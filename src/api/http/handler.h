// Handler: what answers a request; Middleware: a function that wraps a
// handler in another one (access checks, logging, metrics, recovery).
//
// Part of the small HTTP core (pixtrand_http) that both the wrappers of
// api/middleware and the server and router of api build on, so neither
// needs the other's headers. Handlers are built at start-up and called
// concurrently from many request tasks, so they keep no per-request state
// of their own.
#pragma once

#include <functional>

#include "api/http/request.h"
#include "api/http/response_writer.h"

namespace pixtrand::api {

using Handler = std::function<void(ResponseWriter& w, Request& r)>;
using Middleware = std::function<Handler(Handler next)>;

}  // namespace pixtrand::api
