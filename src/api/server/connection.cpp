#include "api/server/connection.h"

#include <algorithm>
#include <array>
#include <boost/asio/defer.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <cctype>
#include <optional>
#include <stdexcept>
#include <string>

#include "api/http/error_reply.h"
#include "api/http/status.h"
#include "api/server/endpoint.h"
#include "api/server/reply_writer.h"
#include "api/server/server.h"
#include "base/defer.h"
#include "base/log.h"

namespace pixtrand::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// How long a closing connection keeps reading what the client still sends,
// so that closing does not reset the connection before the client has read
// the reply.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// Bytes read at a time.
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr base::TimePoint kNever = base::TimePoint::max();

// A request body type that reads the body and keeps nothing.
struct DiscardBody {
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};
using RequestParser = http::request_parser<DiscardBody>;

bool isTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Whether a "HTTP/d.d" version names one of the two this server speaks.
std::optional<unsigned> versionNumber(std::string_view v) {
  if (v.size() != 8 || !v.starts_with("HTTP/") || !std::isdigit(static_cast<unsigned char>(v[5])) ||
      v[6] != '.' || !std::isdigit(static_cast<unsigned char>(v[7]))) {
    return std::nullopt;
  }
  return static_cast<unsigned>((v[5] - '0') * 10 + (v[7] - '0'));
}

// The request line at the start of data as a header without fields, for a
// request refused before its header could be parsed: whatever of method,
// target and version is well-formed.
http::request_header<> requestLineHeader(std::string_view data) {
  http::request_header<> h;
  h.version(11);
  const std::string_view line = data.substr(0, data.find_first_of("\r\n"));
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return h;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (method.empty() || method.size() > 32 || target.empty() ||
      !std::all_of(method.begin(), method.end(), isTokenChar)) {
    return h;
  }
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) return h;
  }
  h.method_string(method);
  h.target(target);
  if (auto v = versionNumber(line.substr(sp2 + 1))) h.version(*v);
  return h;
}

// Why a parsed request header cannot be served (0 when it can). Messages
// whose body length cannot be told for sure are refused, so that no byte of
// a body is ever read as a request of its own.
int refusalFor(const http::request_header<>& h) {
  const unsigned version = h.version();
  if (version != 10 && version != 11) return kStatusHTTPVersionNotSupported;
  const std::size_t hosts = h.count(http::field::host);
  if ((version == 11 && hosts == 0) || hosts > 1) return kStatusBadRequest;
  if (h.target() == "*" && h.method() != http::verb::options) return kStatusBadRequest;
  auto te = h.equal_range(http::field::transfer_encoding);
  if (te.first != te.second) {
    // Only chunked as the last coding frames a request body; HTTP/1.0 knows
    // no transfer codings; and with Content-Length beside it, one of the two
    // would be read differently along the way.
    if (version == 10 || h.count(http::field::content_length) != 0) return kStatusBadRequest;
    std::string_view last;
    int chunked = 0;
    for (auto it = te.first; it != te.second; ++it) {
      for (const auto& coding : http::token_list(it->value())) {
        last = coding;
        if (beast::iequals(coding, "chunked")) ++chunked;
      }
    }
    if (chunked != 1 || !beast::iequals(last, "chunked")) return kStatusBadRequest;
  }
  return 0;
}

// One connection, HTTP/1.x over Stream (a TCP socket or a TLS stream on one).
template <class Stream>
class connectionOver final : public connection {
 public:
  connectionOver(connectionHost& host, Stream stream)
      : host_(host),
        options_(host.Options()),
        stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        buffer_(options_.max_header_bytes + kReadChunk),
        scope_(base::WithCancel(host.ListenerScope())) {}

  // Normally the connection has closed itself by now; this only keeps the
  // server's books right should it be dropped otherwise.
  ~connectionOver() override {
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

  std::shared_ptr<connectionOver> self() {
    return std::static_pointer_cast<connectionOver>(shared_from_this());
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

  void setDeadline(base::TimePoint at) {
    deadline_ = at;
    if (at < timer_due_) armTimer(at);
  }

  void clearDeadline() { deadline_ = kNever; }

  void armTimer(base::TimePoint at) {
    timer_due_ = at;
    const uint64_t gen = ++timer_gen_;
    timer_.expires_at(at);
    timer_.async_wait(
        [self = self(), gen](const beast::error_code&) { self->guarded([&] { self->onTimer(gen); }); });
  }

  void onTimer(uint64_t gen) {
    if (gen != timer_gen_) return;  // superseded by a later arming
    timer_due_ = kNever;
    if (closed_ || deadline_ == kNever) return;
    if (base::Clock::now() < deadline_) return armTimer(deadline_);
    close();  // the phase ran out of time
  }

  // --- reading a request ------------------------------------------------

  // Waits for the next request (or parses one that is already buffered).
  void readRequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(options_.max_header_bytes));
    parser_->body_limit(boost::none);
    parser_->eager(false);
    phase_ = phase::kIdle;
    body_unread_ = false;
    endBusy();
    if (host_.ShuttingDown()) return close();
    if (!first_) setDeadline(base::Clock::now() + options_.idle_timeout);
    if (buffer_.size() > 0) {
      beginRequest();
      return parse();
    }
    // Only a connection that has been served may give way to a new one: a
    // fresh one may have its first request already on the way.
    idle_.store(!first_, std::memory_order_relaxed);
    read();
  }

  // Starts the connection's one read, unless it is already pending. While it
  // is pending nothing else touches the buffer.
  void read() {
    if (reading_) return;
    const std::size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) {
      // Only a header that does not end can fill the buffer.
      if (phase_ == phase::kHeader) return refuse(kStatusRequestHeaderFieldsTooLarge);
      return close();
    }
    reading_ = true;
    stream_.async_read_some(buffer_.prepare(std::min(room, kReadChunk)),
                            [self = self()](const beast::error_code& ec, std::size_t n) {
                              self->guarded([&] { self->onRead(ec, n); });
                            });
  }

  void onRead(const beast::error_code& ec, std::size_t n) {
    reading_ = false;
    if (closed_) return;
    if (!ec) buffer_.commit(n);
    switch (phase_) {
      case phase::kHandshake: return;
      case phase::kIdle:
      case phase::kHeader:
      case phase::kBody:
        if (ec) return close();
        if (phase_ == phase::kIdle) beginRequest();
        return parse();
      case phase::kHandler:
        // Bytes are the next request (kept, not read further); an end of
        // stream or an error means the client went away.
        if (ec) {
          peer_gone_ = true;
          if (req_cancel_) req_cancel_();
        }
        return;
      case phase::kWriting:
        if (ec) peer_gone_ = true;
        return;  // the write's completion decides
      case phase::kLinger:
        if (ec) return close();
        buffer_.clear();
        return read();
    }
  }

  void beginRequest() {
    phase_ = phase::kHeader;
    idle_.store(false, std::memory_order_relaxed);
    // The limit of a later request runs from its first bytes; it is only
    // needed (and the clock read) when they do not hold the whole header.
    header_deadline_set_ = first_;
  }

  void parse() {
    beast::error_code ec;
    if (phase_ == phase::kHeader) {
      std::size_t used = 0;
      try {
        used = parser_->put(buffer_.data(), ec);
      } catch (const std::length_error&) {
        // One field longer than the parser can hold.
        return refuse(kStatusRequestHeaderFieldsTooLarge);
      }
      buffer_.consume(used);
      if (ec == http::error::need_more) {
        if (!header_deadline_set_) {
          setDeadline(base::Clock::now() + options_.read_header_timeout);
          header_deadline_set_ = true;
        }
        return read();
      }
      if (ec == http::error::header_limit) return refuse(kStatusRequestHeaderFieldsTooLarge);
      if (ec) {
        const http::request_header<> line = requestLineHeader(bufferText());
        const unsigned v = line.version();
        return refuse(v != 10 && v != 11 && ec == http::error::bad_version ? kStatusHTTPVersionNotSupported
                                                                           : kStatusBadRequest);
      }
      if (const int refusal = refusalFor(parser_->get().base()); refusal != 0) return refuse(refusal);
      if (parser_->is_done()) return dispatch(0);
      const auto& msg = parser_->get();
      const auto length = parser_->content_length();
      const auto expect = msg.find(http::field::expect);
      if ((expect != msg.end() && beast::iequals(expect->value(), "100-continue")) ||
          (length && *length > options_.max_body_bytes)) {
        // Left unread; the connection closes after the reply.
        body_unread_ = true;
        return dispatch(0);
      }
      parser_->body_limit(options_.max_body_bytes);
      parser_->eager(true);
      phase_ = phase::kBody;
      setDeadline(base::Clock::now() + options_.body_read_timeout);
    }
    while (!parser_->is_done()) {
      if (buffer_.size() == 0) return read();
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more || (!ec && used == 0)) return read();
      if (ec == http::error::body_limit) {
        body_unread_ = true;
        break;
      }
      if (ec) return refuse(kStatusBadRequest);
    }
    dispatch(0);
  }

  std::string_view bufferText() const {
    return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
  }

  // Answers the request with status and closes after the reply; the rest of
  // the input is never read as a request.
  void refuse(int status) {
    body_unread_ = true;
    dispatch(status);
  }

  // --- running the handler ------------------------------------------------

  void dispatch(int refusal) {
    // Counted first, so that a shut-down either sees this request or is
    // seen here.
    beginBusy();
    if (host_.ShuttingDown()) return close();  // nothing of the request has run
    keep_alive_ = refusal == 0 && parser_ && parser_->keep_alive() && !body_unread_;
    // The parser holds the request line once it has read it (it reads a
    // header bit by bit); before that, the buffer does.
    http::request_header<> header;
    if (parser_ && (parser_->is_header_done() || !parser_->get().method_string().empty())) {
      header = std::move(parser_->get().base());
    } else {
      header = requestLineHeader(bufferText());
    }
    parser_.reset();
    head_ = header.method() == http::verb::head;
    auto scope = base::WithCancel(scope_.ctx);
    req_.emplace(std::move(header), scope.ctx, remote_, local_, kTLS);
    req_cancel_ = std::move(scope.cancel);
    if (refusal == 0 && !req_->Valid()) refusal = kStatusBadRequest;
    if (refusal != 0) {
      req_->Refuse(refusal);
      keep_alive_ = false;
      body_unread_ = true;
    }
    writer_.Begin(head_);
    phase_ = phase::kHandler;
    clearDeadline();
    // The pending read notices the client going away while the handler
    // runs. A pipelined request already waits in the buffer, and a body left
    // unread would only be read as if it were the next request: then
    // nothing is read.
    if (buffer_.size() == 0 && !body_unread_) read();
    // The handler runs outside the strand, so that the read above can tell
    // when the client goes away; deferred, it runs on this same thread next.
    host_.BeginHandler();
    asio::defer(host_.IO().get_executor(), [self = self()] { self->runHandler(); });
  }

  // On a server thread outside the strand, owning req_ and writer_.
  void runHandler() {
    handler_failed_ = false;
    try {
      bool entered = false;
      if (req_->Refusal() == 0) {
        entered = host_.Threads().TryEnter();
        if (!entered) req_->Refuse(kStatusServiceUnavailable);
      }
      base::Defer leave([this, entered] {
        if (entered) host_.Threads().Leave();
      });
      host_.RequestHandler()(writer_, *req_);
      // A refusal is answered as such, whatever the handler made of it.
      if (const int refusal = req_->Refusal(); refusal != 0 && writer_.Status() != refusal) {
        writer_.Reset();
        Error(writer_, StatusText(refusal), refusal);
      }
    } catch (const std::exception& e) {
      handler_failed_ = true;
      base::log::Error("panic serving HTTP request", {{"remote", remote_}, {"err", e.what()}});
    } catch (...) {
      handler_failed_ = true;
      base::log::Error("panic serving HTTP request", {{"remote", remote_}, {"err", "unknown exception"}});
    }
    host_.EndHandler();
    asio::defer(stream_.get_executor(), [self = self()] { self->guarded([&] { self->onHandlerDone(); }); });
  }

  // On the strand, which owns the exchange again.
  void onHandlerDone() {
    if (req_cancel_) req_cancel_();  // the request is over
    phase_ = phase::kWriting;
    if (closed_) return finalizeClose();
    if (handler_failed_) {
      // A failure that escaped every wrapper: no reply can be trusted.
      return close();
    }
    if (peer_gone_ || host_.ShuttingDown()) keep_alive_ = false;
    const std::string_view body = writer_.Finish(out_, req_->Version(), keep_alive_);
    reply_ = {asio::buffer(out_), asio::buffer(body)};
    total_ = out_.size() + body.size();
    written_ = 0;
    if constexpr (!kTLS) {
      // Most replies fit into the socket's buffer at once: written here,
      // without a round through the reactor.
      beast::error_code ec;
      while (written_ < total_) {
        auto rest = beast::buffers_suffix<std::array<asio::const_buffer, 2>>(reply_);
        rest.consume(written_);
        written_ += socket().write_some(rest, ec);
        if (ec) break;
      }
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return close();
      if (written_ == total_) return onReplySent();
    }
    writeRest();
  }

  void writeRest() {
    setDeadline(base::Clock::now() + options_.write_timeout);
    auto rest = beast::buffers_suffix<std::array<asio::const_buffer, 2>>(reply_);
    rest.consume(written_);
    stream_.async_write_some(rest, [self = self()](const beast::error_code& ec, std::size_t n) {
      self->guarded([&] { self->onWritten(ec, n); });
    });
  }

  void onWritten(const beast::error_code& ec, std::size_t n) {
    if (closed_) return;
    if (ec) return close();
    written_ += n;
    if (written_ < total_) return writeRest();
    onReplySent();
  }

  void onReplySent() {
    clearDeadline();
    finishExchange();
    if (!keep_alive_ || peer_gone_) return linger();
    first_ = false;
    readRequest();
  }

  void finishExchange() {
    req_.reset();
    req_cancel_ = nullptr;
  }

  // --- closing ------------------------------------------------------------

  // Closes after the client had the chance to read the reply: stops
  // sending, then drops what the client still sends for a short while.
  void linger() {
    const bool unread = body_unread_ || buffer_.size() > 0 || host_.ShuttingDown();
    if (kTLS || peer_gone_ || !unread) return close();
    phase_ = phase::kLinger;
    beast::error_code ec;
    socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    setDeadline(base::Clock::now() + kLingerTime);
    if (!reading_) {
      buffer_.clear();
      read();
    }
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    idle_.store(false, std::memory_order_relaxed);
    clearDeadline();
    timer_due_ = kNever;
    ++timer_gen_;
    timer_.cancel();
    scope_.cancel();  // ends a running request's scope too
    beast::error_code ec;
    socket().close(ec);
    // A running handler still owns the exchange; the connection goes once it
    // has handed it back.
    if (phase_ == phase::kHandler) return;
    finalizeClose();
  }

  void finalizeClose() {
    finishExchange();
    endBusy();
    if (!unregistered_) {
      unregistered_ = true;
      host_.Closed(*this);
    }
  }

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

  connectionHost& host_;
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
  replyWriter writer_;
  bool handler_failed_ = false;
};

}  // namespace

std::shared_ptr<connection> NewConnection(connectionHost& host, tcp::socket socket,
                                          const std::shared_ptr<ssl::context>& tls) {
  if (tls) {
    return std::make_shared<connectionOver<ssl::stream<tcp::socket>>>(
        host, ssl::stream<tcp::socket>(std::move(socket), *tls));
  }
  return std::make_shared<connectionOver<tcp::socket>>(host, std::move(socket));
}

}  // namespace pixtrand::api
