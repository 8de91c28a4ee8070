// Test fixtures for the HTTP server: RunningServer runs ListenAndServe on an
// ephemeral port of 127.0.0.1 in a thread of its own, and RawConn is a
// blocking client connection that sends bytes as they are given and reads
// replies, so tests can talk to a server (in this process or the real
// program) as well-behaved and as hostile clients do. Test-only; each object
// is used by one test thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/http/handler.h"
#include "api/server/listen_and_serve.h"
#include "base/context.h"

namespace pixtrand::api::testing {

using Reply = boost::beast::http::response<boost::beast::http::string_body>;

// ListenAndServe under a run scope derived from root (which may carry the
// trace provider, as at start-up). The address defaults to "127.0.0.1:0". When
// listening fails, port stays 0 and Result() tells why. The destructor
// cancels the run scope and waits for ListenAndServe to return.
class RunningServer {
 public:
  explicit RunningServer(Handler handler, ListenOptions options = {},
                         const base::Context& root = base::Context());
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  // Cancels the run scope and returns what ListenAndServe returned.
  base::Status Stop();
  // What ListenAndServe returned (waits for it).
  base::Status Result();
  // Whether ListenAndServe has returned within the given time.
  bool Ended(std::chrono::milliseconds within);

  uint16_t port = 0;

 private:
  base::CancelScope run_;
  std::promise<base::Status> result_;
  std::future<base::Status> result_future_;
  bool stopped_ = false;
  base::Status status_;
  std::jthread thread_;
};

// A client connection to 127.0.0.1:port. Reads wait at most `limit` (then
// count as failed). Sending to a server that has closed fails quietly.
class RawConn {
 public:
  explicit RawConn(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Whether the connection was established.
  bool Connected() const { return connected_; }
  // Sends data as it is; false when the server no longer takes it.
  bool Send(std::string_view data);
  // Reads one reply (of a HEAD request when head is set); nothing when the
  // connection ended or the time ran out first.
  std::optional<Reply> Read(bool head = false);
  // Sends GET target with a Host header and the given fields, and reads the
  // reply.
  std::optional<Reply> Get(std::string_view target,
                           const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Every byte until the server closes the connection or the time runs out.
  std::string ReadToEnd();
  // Whether the server closes the connection within limit without sending
  // anything more.
  bool ClosedByServer(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void Close();
  // The socket, for tests that need to shape it (receive buffer, ...).
  boost::asio::ip::tcp::socket& Socket() { return sock_; }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket sock_;
  std::chrono::milliseconds limit_;
  boost::beast::flat_buffer buffer_;
  bool connected_ = false;
};

// A header value of a reply ("" when absent).
std::string HeaderOf(const Reply& reply, std::string_view name);

// One request on a connection of its own: sends request verbatim and
// returns everything the server sent until it closed the connection.
std::string RawHTTP(uint16_t port, std::string_view request,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace pixtrand::api::testing
