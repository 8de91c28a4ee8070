// ListenAndServe: runs the service's Server on the configured address until
// the run scope ends, then shuts it down gracefully.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <string>

#include "api/http/handler.h"
#include "api/server/server.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace pixtrand::api {

// The error of a ListenAndServe whose shut-down time ran out while a request
// handler still ran and went on running after its scope had ended. The
// server is then left as it is, never destroyed (destroying it would wait
// for that handler): the process should end at once, without running static
// destructors under the running handler. Its text is that of
// base::DeadlineExceeded, which it wraps.
const base::Error& ErrHandlersStillRunning();

// What ListenAndServe serves and how. The program's `server` command fills
// it from the server configuration and the environment; this layer reads
// neither.
struct ListenOptions {
  // The server itself; server.addr is where it listens (host:port).
  ServerOptions server;
  // HTTPS with this certificate chain and key (PEM files) when
  // certificate_file is set; plain HTTP otherwise (a key file alone is
  // ignored).
  std::string certificate_file;
  std::string key_file;
  // The lowest TLS version served with a certificate, as OpenSSL numbers it
  // (TLS1_2_VERSION is 0x0303), or why the configured one is none.
  base::Result<uint16_t> min_tls_version = uint16_t{0x0303};
  // Told the bound address once listening (for ephemeral ports).
  std::function<void(const boost::asio::ip::tcp::endpoint&)> on_listening;
  // How long the graceful shut-down waits for active requests.
  base::Duration shutdown_timeout = std::chrono::seconds(5);
};

// Serves handler on options.server.addr (HTTPS when a certificate file is
// set) until run_scope is cancelled, then shuts down gracefully. Every
// request scope is a child of a listener scope, itself a child of
// run_scope. Returns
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
base::Status ListenAndServe(const base::Context& run_scope, Handler handler, ListenOptions options);

}  // namespace pixtrand::api
