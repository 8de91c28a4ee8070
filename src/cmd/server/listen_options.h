// The server's options as the `server` command makes them: where to listen
// and how to serve TLS from the server configuration, the server's own
// limits from their defaults and the environment's overrides, the I/O
// threads from the worker-thread count (set from the CPU quota), and the
// requests whose handler never blocks from the service's handler. The HTTP
// layer itself reads no configuration record and no environment.
//
// Environment overrides (unset or empty means the default):
//   PIXTRAND_IDLE_TIMEOUT        keep-alive wait for the next request (120s)
//   PIXTRAND_BODY_READ_TIMEOUT   time for a request body to arrive (30s)
//   PIXTRAND_WRITE_TIMEOUT       time the client may take to read on (60s)
//   PIXTRAND_MAX_SERVER_THREADS  the most threads the server runs, I/O
//                                threads included (32 per I/O thread, at
//                                least 64); a whole number of at least 2
// Durations are written with units ("90s", "2m") and must be above zero.
// Pure apart from the lookup it is given; thread-safe.
#pragma once

#include <functional>

#include "api/server/listen_and_serve.h"
#include "base/error.h"
#include "config/server_config.h"

namespace pixtrand::cmd::server {

// Looks up an environment variable; null when it is not set.
using EnvLookup = std::function<const char*(const char*)>;

// The options, or "invalid %s: %w" naming the variable whose value is not
// valid.
base::Result<api::ListenOptions> ListenOptionsFromConfig(const config::ServerConfig& cfg,
                                                         const EnvLookup& env);

}  // namespace pixtrand::cmd::server
