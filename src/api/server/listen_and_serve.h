// ListenAndServe: runs the service's Server on the configured address until
// the run scope ends, then shuts it down gracefully.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <functional>

#include "api/http/handler.h"
#include "api/server/server.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "config/server_config.h"

namespace pixtrand::api {

// The error of a ListenAndServe whose shut-down time ran out while a request
// handler still ran and went on running after its scope had ended. The
// server is then left as it is, never destroyed (destroying it would wait
// for that handler): the process should end at once, without running static
// destructors under the running handler. Its text is that of
// base::DeadlineExceeded, which it wraps.
const base::Error& ErrHandlersStillRunning();

// Settings of ListenAndServe beyond the ServerConfig.
struct ListenOptions {
  // Told the bound address once listening (for ephemeral ports).
  std::function<void(const boost::asio::ip::tcp::endpoint&)> on_listening;
  // How long the graceful shut-down waits for active requests.
  base::Duration shutdown_timeout = std::chrono::seconds(5);
  // Everything else of the server; addr and tls come from the ServerConfig.
  ServerOptions server;
};

// Serves handler on cfg.Addr (HTTPS when cfg.CertificateFile is set) until
// run_scope is cancelled, then shuts down gracefully. Every request scope is
// a child of a listener scope, itself a child of run_scope. The environment
// may override the server's limits (durations such as "90s" or "2m"):
// PIXTRAND_IDLE_TIMEOUT, PIXTRAND_BODY_READ_TIMEOUT, PIXTRAND_WRITE_TIMEOUT,
// and PIXTRAND_MAX_SERVER_THREADS (a count); an invalid value fails with
// "invalid %s: %w" (the variable's name) before anything listens. Returns
// - "failed to listen on %q: %w" when the address cannot be bound;
// - "no key file provided, but certificate file provided",
//   "failed to load TLS key pair: %w", "invalid minimum TLS version: %w";
// - "http server failed: %w" when accepting fails (serving then shuts down
//   at once rather than waiting for run_scope);
// - base::DeadlineExceeded itself when requests were still active when the
//   shut-down time ran out, ErrHandlersStillRunning when a handler even
//   outlived its ended scope;
// - success otherwise. Logs INFO "serving HTTP traffic" with addr (as
//   configured) and local_addr (as bound) once listening.
base::Status ListenAndServe(const base::Context& run_scope, Handler handler, const config::ServerConfig& cfg);
base::Status ListenAndServe(const base::Context& run_scope, Handler handler, const config::ServerConfig& cfg,
                            ListenOptions options);

}  // namespace pixtrand::api
