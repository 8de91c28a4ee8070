// ConnectionOver: the connection of connection.h over a TCP socket or a
// TLS stream. Internal to the server: its members are defined in
// connection_reading.cpp (time limits, reading and parsing a request) and
// connection_exchange.cpp (running the handler, writing the reply,
// closing), each of which instantiates it for both streams.
#pragma once

#include <array>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "api/http/request.h"
#include "api/server/connection.h"
#include "api/server/endpoint.h"
#include "api/server/reply_writer.h"
#include "api/server/request_framing.h"
#include "api/server/server.h"
#include "base/context.h"
#include "base/log.h"

namespace pixtrand::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// One connection, HTTP/1.x over Stream (a TCP socket or a TLS stream on one).
template <class Stream>
class ConnectionOver final : public Connection {
 public:
  // How long a closing connection keeps reading what the client still
  // sends, so that closing does not reset the connection before the client
  // has read the reply.
  static constexpr auto kLingerTime = std::chrono::milliseconds(500);
  // Bytes read at a time.
  static constexpr std::size_t kReadChunk = 16 * 1024;
  static constexpr base::TimePoint kNever = base::TimePoint::max();

  ConnectionOver(ConnectionHost& host, Stream stream)
      : host_(host),
        options_(host.Options()),
        stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        buffer_(options_.max_header_bytes + kReadChunk),
        scope_(base::WithCancel(host.ListenerScope())) {}

  // Normally the connection has closed itself by now; this only keeps the
  // server's books right should it be dropped otherwise.
  ~ConnectionOver() override {
    endBusy();
    if (!unregistered_) host_.Closed(*this);
  }

  asio::any_io_executor Executor() override { return stream_.get_executor(); }

  void Start() override {
    guarded([this] {
      if (host_.ShuttingDown()) return close();
      beast::error_code ec;
      socket().set_option(tcp::no_delay(true), ec);
      // The strand's own writes must never block it.
      socket().non_blocking(true, ec);
      if (auto ep = socket().remote_endpoint(ec); !ec) remote_ = FormatEndpoint(ep);
      if (auto ep = socket().local_endpoint(ec); !ec) local_ = FormatEndpoint(ep);
      // The TLS handshake and the first request's header share one limit
      // from the connection's start.
      setDeadline(base::Clock::now() + options_.read_header_timeout);
      if constexpr (kTLS) {
        phase_ = phase::kHandshake;
        stream_.async_handshake(ssl::stream_base::server, [self = self()](const beast::error_code& hs_ec) {
          self->guarded([&] { self->onHandshake(hs_ec); });
        });
      } else {
        readRequest();
      }
    });
  }

  void CloseIfNotBusy() override {
    guarded([this] {
      switch (phase_) {
        case phase::kHandshake:
        case phase::kIdle:
        case phase::kHeader:
        case phase::kBody: return close();
        default: return;  // the reply in progress closes it
      }
    });
  }

  void CloseIfIdle() override {
    guarded([this] {
      if (phase_ == phase::kIdle && !first_) close();
    });
  }

  void ForceClose() override {
    guarded([this] { close(); });
  }

 private:
  static constexpr bool kTLS = !std::is_same_v<Stream, tcp::socket>;
  enum class phase { kHandshake, kIdle, kHeader, kBody, kHandler, kWriting, kLinger };

  std::shared_ptr<ConnectionOver> self() {
    return std::static_pointer_cast<ConnectionOver>(shared_from_this());
  }
  tcp::socket& socket() { return beast::get_lowest_layer(stream_); }

  // Runs f on the strand; a failure in it closes this connection only.
  template <class F>
  void guarded(F&& f) {
    try {
      f();
      return;
    } catch (const std::exception& e) {
      failed(e.what());
    } catch (...) {
      failed("unknown exception");
    }
  }

  void failed(std::string_view what) noexcept {
    try {
      base::log::Error("http: connection failed", {{"remote", remote_}, {"err", what}});
      close();
    } catch (...) {
      // Nothing more can be done for this connection.
    }
  }

  void onHandshake(const beast::error_code& ec) {
    if (closed_) return;
    if (ec) return close();
    readRequest();
  }

  // --- time limits --------------------------------------------------------
  //
  // One timer per connection, re-armed lazily: moving the deadline later
  // (every keep-alive request does) only stores it, and the timer, when it
  // fires early, arms itself for the stored deadline. Only a deadline
  // earlier than the armed one touches the timer.

  void setDeadline(base::TimePoint at);

  void clearDeadline() { deadline_ = kNever; }

  void armTimer(base::TimePoint at);

  void onTimer(uint64_t gen);

  // --- reading a request ------------------------------------------------

  // Waits for the next request (or parses one that is already buffered).
  void readRequest();

  // Starts the connection's one read, unless it is already pending. While it
  // is pending nothing else touches the buffer.
  void read();

  void onRead(const beast::error_code& ec, std::size_t n);

  void beginRequest();

  void parse();

  std::string_view bufferText() const;

  // Answers the request with status and closes after the reply; the rest of
  // the input is never read as a request.
  void refuse(int status);

  // --- running the handler ------------------------------------------------

  // Hands the request to its handler: on the handler pool, or, for a
  // refused request and one whose handler never blocks, on the strand.
  void dispatch(int refusal);

  // Runs the handler, owning req_ and writer_: on a pool thread outside the
  // strand, or on the strand itself.
  void runHandler();

  // On the strand, which owns the exchange again.
  void onHandlerDone();

  void writeRest();

  void onWritten(const beast::error_code& ec, std::size_t n);

  void onReplySent();

  void finishExchange();

  // --- closing ------------------------------------------------------------

  // Closes after the client had the chance to read the reply: stops
  // sending, then drops what the client still sends for a short while.
  void linger();

  void close();

  void finalizeClose();

  void beginBusy() {
    if (busy_) return;
    busy_ = true;
    host_.BeginBusy();
  }

  void endBusy() {
    if (!busy_) return;
    busy_ = false;
    host_.EndBusy();
  }

  ConnectionHost& host_;
  const ServerOptions& options_;
  Stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  base::CancelScope scope_;  // the connection's scope, child of the listener scope
  std::string remote_;
  std::string local_;

  // Strand only.
  phase phase_ = phase::kIdle;
  bool first_ = true;
  bool closed_ = false;
  bool unregistered_ = false;
  bool reading_ = false;
  bool busy_ = false;
  bool peer_gone_ = false;
  bool header_deadline_set_ = false;
  bool body_unread_ = false;
  bool keep_alive_ = false;
  bool head_ = false;
  base::TimePoint deadline_ = kNever;   // when the current phase runs out of time
  base::TimePoint timer_due_ = kNever;  // when the timer fires
  uint64_t timer_gen_ = 0;
  std::optional<RequestParser> parser_;
  base::CancelFunc req_cancel_;  // ends the running request's scope
  std::string out_;
  std::array<asio::const_buffer, 2> reply_;
  std::size_t total_ = 0;
  std::size_t written_ = 0;

  // The exchange: the strand's, except while the handler runs.
  std::optional<Request> req_;
  ReplyWriter writer_;
  bool handler_failed_ = false;
};

using plainConnection = ConnectionOver<tcp::socket>;
using tlsConnection = ConnectionOver<ssl::stream<tcp::socket>>;

}  // namespace pixtrand::api
