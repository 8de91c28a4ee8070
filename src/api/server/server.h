// Server: the HTTP/1.x server that runs the service's request handler (the
// listener: the listening socket, the accept loop and the set of open
// connections). ListenAndServe runs one for the service.
//
// Listen() binds the listening socket; Serve() accepts and serves connections
// until Shutdown() or Close(); LocalEndpoint() tells the bound address (for an
// ephemeral port ":0"). HTTP/1.1 and HTTP/1.0 with keep-alive, optionally
// over TLS. How one connection is served is described in connection.h, the
// reply's bytes in reply_writer.h.
//
// Threads: socket I/O runs on io_threads I/O threads (base::WorkerThreads(),
// from the CPU quota, by default) that only read and write sockets and never
// wait; each runs an event loop of its own and serves the connections given to
// it when they are accepted, in turn (io_loops.h). Request handlers run on a
// HandlerPool of at most max_threads - io_threads threads (at least one;
// DefaultMaxServerThreads gives 32 per I/O thread, at least 64 in all),
// started when needed and ended after idle_thread_keep without work. When
// every handler thread is busy and the bound is reached, or a thread cannot be
// started, the request is answered 503 at once. Requests for which runs_inline
// says true (handlers that never block, such as the health probe) run on the
// I/O thread that read them, which saves the hand-over to the pool and back;
// so do the requests the server refuses itself. All threads are joined before
// the server is destroyed.
//
// Requests: each request's scope is a child of the listener scope given to
// Listen(); it is cancelled when the listener scope ends, when the client
// closes its end of the connection while the handler runs, and once the
// handler has returned. Time limits: the request header must arrive within
// read_header_timeout (from the request's first byte; from the connection's
// start for its first request), a keep-alive connection may wait at most
// idle_timeout for its next request, a body must arrive within
// body_read_timeout, and a reply may wait at most write_timeout for the client
// to take more of it. Bodies are read and dropped up to max_body_bytes; a
// larger body is left unread and the connection closed after the reply.
// Requests the server cannot serve (malformed, oversized header, unknown
// version, ambiguous body framing) get 400, 431 or 505 and close the
// connection; they pass through the handler marked as refused
// (Request::Refusal) so that its wrappers log and count them.
//
// Descriptors: each I/O thread's loop holds three (its poller) from the
// start, and each connection one. When the process has none left for a new
// connection, the server closes a few keep-alive connections that wait idle
// for their next request (oldest first) and tries again after a short pause;
// the failure is logged at most every 30 seconds.
//
// Replies: the handler's writer buffers the reply; it is sent when the
// handler returns, with Content-Length, Date and, when the handler set no
// Content-Type and wrote a body, the sniffed type (DetectContentType). A HEAD
// reply carries the headers but no body.
//
// Listen, Serve, Shutdown, Close and LocalEndpoint are thread-safe.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "api/http/handler.h"
#include "api/http/request.h"
#include "api/server/handler_pool.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace pixtrand::api {

struct ServerOptions {
  // host:port; an empty host means all interfaces, port 0 an ephemeral port.
  std::string addr;
  // Serve HTTPS with this context when set, plain HTTP otherwise.
  std::shared_ptr<boost::asio::ssl::context> tls;
  base::Duration read_header_timeout = std::chrono::seconds(3);
  base::Duration idle_timeout = std::chrono::seconds(120);
  base::Duration body_read_timeout = std::chrono::seconds(30);
  base::Duration write_timeout = std::chrono::seconds(60);
  std::size_t max_header_bytes = 1 << 20;
  std::size_t max_body_bytes = 1 << 20;
  // I/O threads; 0 means base::WorkerThreads().
  int io_threads = 0;
  // The most threads the server runs, I/O threads included; the handler
  // pool gets the rest, at least one. 0 means
  // DefaultMaxServerThreads(io_threads).
  int max_threads = 0;
  // How long an idle handler thread is kept for reuse.
  base::Duration idle_thread_keep = std::chrono::seconds(60);
  // Whether a request's handler never blocks, so that it may run on the I/O
  // thread that read the request; none does when empty.
  std::function<bool(const Request&)> runs_inline;
  // How the handler pool starts its threads (tests make it fail);
  // std::jthread when empty.
  ThreadStarter start_thread;
};

class Server {
 public:
  // Binds addr and starts listening (nothing is accepted until Serve).
  // Fails with "failed to listen on %q: %w".
  static base::Result<std::unique_ptr<Server>> Listen(const base::Context& listener_scope, Handler handler,
                                                      ServerOptions options);
  // Closes everything still open and joins all threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address.
  boost::asio::ip::tcp::endpoint LocalEndpoint() const;

  // Serves HTTPS with ctx from now on; called before Serve.
  void UseTLS(std::shared_ptr<boost::asio::ssl::context> ctx);

  // Accepts and serves connections until Shutdown or Close. Returns success
  // when ended by them, and the error when accepting failed otherwise.
  base::Status Serve();

  // Graceful shut-down: stops accepting, closes every connection whose
  // request has not reached its handler (idle, or still sending its header
  // or body), lets those whose handler runs finish their reply (which closes
  // the connection) and waits until none is left. Returns ctx.Err() (such as
  // base::DeadlineExceeded) if connections are still active when ctx ends.
  base::Status Shutdown(const base::Context& ctx);

  // Stops accepting and closes every connection at once.
  void Close();

  // Close, then waits until every connection is gone (a connection goes
  // once its handler has returned), giving running handlers up to limit to
  // return. Returns false, at once after limit, when a handler still runs.
  bool CloseAndWait(base::Duration limit);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pixtrand::api
