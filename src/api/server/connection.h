// connection: one accepted HTTP/1.x connection (plain TCP or TLS) and the
// state machine that serves its requests one after another.
//
// Phases and their time limits (ServerOptions):
//   handshake (TLS)  until the read-header limit after the connection began;
//   idle             waiting for a request: the read-header limit for the
//                    first one (from the connection's start), the idle limit
//                    between requests of a keep-alive connection;
//   header           the read-header limit from the request's first byte;
//   body             the body-read limit from the end of the header;
//   handler          no limit: the handler runs under the request's scope;
//   writing          the write limit, renewed whenever the client takes
//                    more of the reply;
//   linger           a short while after a reply that closes the
//                    connection, dropping what the client still sends, so
//                    that closing does not reset the reply away.
// A phase that runs out of time closes the connection without a reply.
//
// Requests the server refuses itself (malformed, too large, unsupported
// version or framing, no free handler thread) go through the handler all the
// same, marked with Request::Refusal, so the wrappers log and count them; the
// reply is that refusal's error reply whatever the handler wrote, and the
// connection closes after it. A failure (exception) in the connection's own
// work is logged and closes that connection only.
//
// Ownership: the socket (or TLS stream) is used only on the connection's
// strand: the event loop of the I/O thread it was given (io_loops.h), which
// that one thread runs and which never waits. A handler
// runs on the server's handler pool, outside the strand, so that the strand
// can keep a read pending that notices the client going away (that read is
// also the read of the next request); while it runs, the handler's thread
// owns the request and the reply writer and touches nothing else. When the
// handler returns, it hands both back by deferring to the strand, which
// writes the reply. Refused requests, and requests whose handler never
// blocks (ConnectionHost::RunsInline), run on the strand itself, right after
// what it runs when they arrive. Closing (shut-down, client gone, failure)
// may therefore close the socket at any time; a connection whose handler
// still runs is unregistered once the handler has returned.
//
// Shut-down: CloseIfNotBusy closes at once a connection whose request has not
// reached its handler (nothing of it has run); one whose handler runs or
// whose reply is being written finishes that reply and then closes. The
// I/O threads and the handler pool keep the object alive through the
// completion handlers and tasks they hold.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <list>
#include <memory>

#include "api/http/handler.h"
#include "base/context.h"

namespace pixtrand::api {

struct ServerOptions;
class Connection;

// What a connection needs from the server that accepted it. Implemented by
// the listener; all members are thread-safe.
class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  virtual const ServerOptions& Options() const = 0;
  virtual const Handler& RequestHandler() const = 0;
  // The parent of every connection's scope.
  virtual const base::Context& ListenerScope() const = 0;
  // Runs task on a handler thread; false when none is free.
  virtual bool SubmitHandler(std::function<void()> task) = 0;
  // Whether the request's handler never blocks and may run on the strand.
  virtual bool RunsInline(const Request& r) const = 0;
  virtual bool ShuttingDown() const = 0;
  // Brackets the time a request has reached its handler until its reply is
  // written and the connection waits again (or closed): shut-down waits for
  // these.
  virtual void BeginBusy() = 0;
  virtual void EndBusy() = 0;
  // Brackets the run of a handler itself, on its thread.
  virtual void BeginHandler() = 0;
  virtual void EndHandler() = 0;
  // The connection is closed and no handler of it runs any more.
  virtual void Closed(Connection& conn) = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection() = default;

  // These run on the connection's strand (post them to Executor()).
  virtual void Start() = 0;
  // Closes unless a request has reached its handler (shut-down).
  virtual void CloseIfNotBusy() = 0;
  // Closes if the connection has served a request and waits for the next
  // (to free its descriptor when the process has run out of them).
  virtual void CloseIfIdle() = 0;
  virtual void ForceClose() = 0;
  virtual boost::asio::any_io_executor Executor() = 0;

  // Whether the connection has served a request and waits for the next;
  // any thread.
  bool Idle() const { return idle_.load(std::memory_order_relaxed); }

  // The host's bookkeeping.
  std::list<std::weak_ptr<Connection>>::iterator registration;

 protected:
  std::atomic<bool> idle_{false};
};

// A connection over socket, speaking TLS with tls when it is set.
std::shared_ptr<Connection> NewConnection(ConnectionHost& host, boost::asio::ip::tcp::socket socket,
                                          const std::shared_ptr<boost::asio::ssl::context>& tls);

}  // namespace pixtrand::api
