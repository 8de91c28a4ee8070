#include "api/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api/error_reply.h"
#include "api/server_threads.h"
#include "api/sniff.h"
#include "api/status.h"
#include "base/defer.h"
#include "base/log.h"
#include "base/text.h"
#include "base/workers.h"

namespace pixtrand::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

// How long a closing connection keeps reading what the client still sends,
// so that closing does not reset the connection before the client has read
// the reply.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// Bytes read at a time.
constexpr std::size_t kReadChunk = 16 * 1024;
// Bytes read while a handler runs, to notice the client going away.
constexpr std::size_t kWatchChunk = 4 * 1024;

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

// The Date header value of the current second, formatted once per second
// per thread.
std::string_view httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached = -1;
  thread_local char buf[40];
  thread_local int len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                        kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached = now;
  }
  return {buf, static_cast<std::size_t>(len)};
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  std::string out = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  out += ':';
  out += std::to_string(ep.port());
  return out;
}

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

template <class N>
void appendNumber(std::string& out, N n) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, end);
}

void appendFieldValue(std::string& out, std::string_view value) {
  // Line breaks inside a value would start a new header line.
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

// Accept failures worth retrying after a pause instead of ending serving.
bool temporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::try_again ||
         ec == asio::error::interrupted || ec == asio::error::no_permission || ec.value() == ENFILE ||
         ec.value() == EPROTO;
}

// The server's reply writer: buffers the reply until the handler returns.
class replyWriter final : public ResponseWriter {
 public:
  void Reset(bool head) {
    header_.clear();
    sent_.reset();
    status_ = 0;
    body_.clear();
    body_len_ = 0;
    head_ = head;
  }

  api::Header& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (status < 100 || status > 999)
      throw std::invalid_argument("invalid WriteHeader code " + std::to_string(status));
    if (status_ != 0) return;  // the status is sent once
    if (status < 200) return;  // informational replies are not sent
    status_ = status;
    // Later header changes no longer reach the client.
    if (header_.begin() != header_.end()) sent_.emplace(header_);
  }

  base::Result<std::size_t> Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(kStatusOK);
    if (!BodyAllowedForStatus(status_)) {
      return base::Fail("http: request method or response status code does not allow body");
    }
    body_len_ += data.size();
    if (!head_) {
      body_.append(data);
    } else if (body_.size() < kSniffLen) {
      // A HEAD reply sends no body, but its first bytes still label it.
      body_.append(data.substr(0, kSniffLen - body_.size()));
    }
    return data.size();
  }

  // Writes the status line and header into out and returns the body to
  // send. Clears keep_alive when the handler asked to close.
  std::string_view Finish(std::string& out, unsigned version, bool& keep_alive) {
    if (status_ == 0) WriteHeader(kStatusOK);
    const api::Header& h = sent_ ? *sent_ : header_;
    const bool body_allowed = BodyAllowedForStatus(status_);
    // A HEAD reply without body bytes, and a 304, keep the length the
    // handler declared; otherwise the length is the body's.
    const bool handler_length = (body_allowed && head_ && body_len_ == 0) || status_ == kStatusNotModified;
    bool has_type = false;
    bool has_date = false;

    out.clear();
    out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    appendNumber(out, status_);
    out.push_back(' ');
    const std::string_view reason = StatusText(status_);
    if (reason.empty()) {
      out.append("status code ");
      appendNumber(out, status_);
    } else {
      out.append(reason);
    }
    out.append("\r\n");
    for (const auto& field : h) {
      switch (field.name()) {
        case http::field::connection:
          if (beast::iequals(field.value(), "close")) keep_alive = false;
          continue;
        case http::field::transfer_encoding: continue;
        case http::field::content_length:
          if (!handler_length) continue;
          break;
        case http::field::content_type: has_type = true; break;
        case http::field::date: has_date = true; break;
        default:
          if (!validFieldName(field.name_string())) continue;
          break;
      }
      out.append(field.name_string());
      out.append(": ");
      appendFieldValue(out, field.value());
      out.append("\r\n");
    }
    if (body_allowed && body_len_ > 0 && !has_type) {
      out.append("Content-Type: ").append(DetectContentType(body_)).append("\r\n");
    }
    if (body_allowed && !handler_length) {
      out.append("Content-Length: ");
      appendNumber(out, body_len_);
      out.append("\r\n");
    }
    if (!has_date) out.append("Date: ").append(httpDate()).append("\r\n");
    if (!keep_alive) {
      out.append("Connection: close\r\n");
    } else if (version == 10) {
      out.append("Connection: keep-alive\r\n");
    }
    out.append("\r\n");
    if (head_ || !body_allowed) return {};
    return body_;
  }

  // The body to send after Finish.
  std::string_view Body(bool head) const {
    if (head || !BodyAllowedForStatus(status_)) return {};
    return body_;
  }

 private:
  api::Header header_;
  std::optional<api::Header> sent_;  // the header as it was when the status was written
  int status_ = 0;
  std::string body_;
  std::size_t body_len_ = 0;
  bool head_ = false;
};

class connBase : public std::enable_shared_from_this<connBase> {
 public:
  virtual ~connBase() = default;
  virtual void Start() = 0;
  // Closes the connection if it is waiting for a request.
  virtual void CloseIfIdle() = 0;
  virtual void ForceClose() = 0;
  virtual asio::any_io_executor Executor() = 0;

  std::list<std::weak_ptr<connBase>>::iterator registration;
};

}  // namespace

struct Server::Impl {
  Impl(const base::Context& scope, Handler h, ServerOptions o)
      : listener_scope(scope),
        handler(std::move(h)),
        options(std::move(o)),
        work(asio::make_work_guard(ioc)),
        accept_strand(asio::make_strand(ioc)),
        acceptor(accept_strand),
        accept_retry(accept_strand),
        threads(ioc, options.io_threads > 0 ? options.io_threads : base::WorkerThreads(),
                options.idle_thread_keep) {}

  void accept();
  void onAccept(const beast::error_code& ec, tcp::socket socket);
  void finishServing(base::Status status);
  void closeAcceptor();
  void unregister(connBase* conn);
  std::vector<std::shared_ptr<connBase>> liveConnections();
  void endBusy();

  base::Context listener_scope;
  Handler handler;
  ServerOptions options;
  std::shared_ptr<ssl::context> tls;

  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  Strand accept_strand;
  tcp::acceptor acceptor;
  asio::steady_timer accept_retry;
  base::Duration retry_delay{};
  tcp::endpoint local;
  ServerThreads threads;

  std::atomic<bool> shutting_down{false};
  std::atomic<int> busy{0};

  std::mutex mu;
  std::condition_variable_any cv;
  std::list<std::weak_ptr<connBase>> conns;  // guarded by mu
  bool serve_started = false;                // guarded by mu
  bool accept_closed = false;                // guarded by mu
  std::optional<base::Status> serve_result;  // guarded by mu
};

namespace {

// One connection, HTTP/1.x over Stream (a TCP socket or a TLS stream on one).
//
// Threads: everything runs on the connection's strand except runHandler(),
// which runs outside it (on the server thread that read the request) while
// flags_ holds kRunning. Meanwhile that thread owns the exchange (req_,
// writer_, out_, keep_alive_, busy_ and, for plain TCP, writing to the
// socket); the strand keeps reading (the read that notices a client going
// away is also the read of the next request). The handler's thread hands the
// exchange back either silently (clearing flags_; the strand reclaims it at
// its next event) or by posting resume() when the strand asked for it
// meanwhile (kWake) or when the strand has work to do (a TLS reply, a
// partial write, a close).
template <class Stream>
class connection final : public connBase {
 public:
  connection(Server::Impl& srv, Stream stream)
      : srv_(srv),
        stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        buffer_(srv.options.max_header_bytes + kReadChunk),
        scope_(base::WithCancel(srv.listener_scope)) {}

  // Normally the connection has closed itself by now; this only keeps the
  // server's books right should it be dropped otherwise.
  ~connection() override {
    if (!unregistered_) srv_.unregister(this);
    endBusy();
  }

  asio::any_io_executor Executor() override { return stream_.get_executor(); }

  void Start() override {
    if (srv_.shutting_down) return close();
    beast::error_code ec;
    socket().set_option(tcp::no_delay(true), ec);
    // Writes from the handler's thread must never block it.
    socket().non_blocking(true, ec);
    if (auto ep = socket().remote_endpoint(ec); !ec) remote_ = formatEndpoint(ep);
    if (auto ep = socket().local_endpoint(ec); !ec) local_ = formatEndpoint(ep);
    deadline_ = base::Clock::now() + srv_.options.read_header_timeout;
    if constexpr (kTLS) {
      armTimer();
      stream_.async_handshake(ssl::stream_base::server,
                              [self = self()](const beast::error_code& hs_ec) { self->onHandshake(hs_ec); });
    } else {
      readRequest();
    }
  }

  void CloseIfIdle() override {
    if (closed_) return;
    if (phase_ == phase::kIdle) return close();
    // A finished exchange whose connection waits for the next request.
    if (phase_ == phase::kHandler && reclaim()) resumeAfterPool();
  }

  void ForceClose() override { close(); }

 private:
  static constexpr bool kTLS = !std::is_same_v<Stream, tcp::socket>;
  static constexpr uint32_t kRunning = 1;  // the handler's thread owns the exchange
  static constexpr uint32_t kWake = 2;     // the strand wants it back
  enum class phase { kIdle, kHeader, kBody, kHandler, kWriting, kLinger };
  enum class outcome { kWritten, kUnwritten, kPartial, kFailed };

  std::shared_ptr<connection> self() { return std::static_pointer_cast<connection>(shared_from_this()); }
  tcp::socket& socket() { return beast::get_lowest_layer(stream_); }

  void onHandshake(const beast::error_code& ec) {
    disarmTimer();
    if (ec || closed_) return close();
    readRequest();
  }

  // --- the header time limit -------------------------------------------

  void armTimer() {
    timer_armed_ = true;
    const uint64_t gen = ++timer_gen_;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = self(), gen](const beast::error_code& ec) {
      if (!ec && self->timer_armed_ && self->timer_gen_ == gen) self->close();
    });
  }

  void disarmTimer() {
    if (!timer_armed_) return;
    timer_armed_ = false;
    ++timer_gen_;
    timer_.cancel();
  }

  // --- reading a request ------------------------------------------------

  void readRequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.options.max_header_bytes));
    parser_->body_limit(boost::none);
    parser_->eager(false);
    phase_ = phase::kIdle;
    body_unread_ = false;
    if (buffer_.size() > 0) {
      beginRequest();
      return parse();
    }
    if (srv_.shutting_down) return close();
    if (first_ && !timer_armed_) armTimer();  // the first request's limit runs from the start
    read();
  }

  // Starts the connection's one read, unless it is already pending.
  void read() {
    if (reading_) return;
    const std::size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) {
      // Only a header that does not end can fill the buffer.
      if (phase_ == phase::kHeader) return replyError(kStatusRequestHeaderFieldsTooLarge);
      return close();
    }
    reading_ = true;
    stream_.async_read_some(
        buffer_.prepare(std::min(room, kReadChunk)),
        [self = self()](const beast::error_code& ec, std::size_t n) { self->onRead(ec, n); });
  }

  void onRead(const beast::error_code& ec, std::size_t n) {
    reading_ = false;
    if (closed_) return;
    if (!ec) buffer_.commit(n);
    switch (phase_) {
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
          if (watch_cancel_) watch_cancel_();
        }
        if (reclaim()) resumeAfterPool();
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
    if (!busy_) {
      busy_ = true;
      srv_.busy.fetch_add(1, std::memory_order_relaxed);
    }
    // The limit of a later request runs from its first bytes; it is only
    // needed (and the clock read) when they do not hold the whole header.
    header_deadline_set_ = first_;
  }

  void parse() {
    beast::error_code ec;
    if (phase_ == phase::kHeader) {
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) {
        if (!timer_armed_) {
          if (!header_deadline_set_) deadline_ = base::Clock::now() + srv_.options.read_header_timeout;
          header_deadline_set_ = true;
          armTimer();
        }
        return read();
      }
      if (ec == http::error::header_limit) return replyError(kStatusRequestHeaderFieldsTooLarge);
      if (ec == http::error::bad_version && wellFormedVersion()) {
        return replyError(kStatusHTTPVersionNotSupported);
      }
      if (ec) return replyError(kStatusBadRequest);
      disarmTimer();
      if (parser_->is_done()) return dispatch();
      const auto& msg = parser_->get();
      const auto length = parser_->content_length();
      const auto expect = msg.find(http::field::expect);
      if ((expect != msg.end() && beast::iequals(expect->value(), "100-continue")) ||
          (length && *length > srv_.options.max_body_bytes)) {
        // Left unread; the connection closes after the reply.
        body_unread_ = true;
        return dispatch();
      }
      parser_->body_limit(srv_.options.max_body_bytes);
      parser_->eager(true);
      phase_ = phase::kBody;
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
      if (ec) return replyError(kStatusBadRequest);
    }
    dispatch();
  }

  // Whether the request line ends in a version of the form HTTP/d.d (one
  // that is not 1.0 or 1.1 then, as the parser refused it).
  bool wellFormedVersion() const {
    const std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    const std::string_view line = data.substr(0, data.find("\r\n"));
    const std::string_view version = line.substr(line.rfind(' ') + 1);
    return version.size() == 8 && version.starts_with("HTTP/") && std::isdigit(version[5]) &&
           version[6] == '.' && std::isdigit(version[7]);
  }

  // --- running the handler ------------------------------------------------

  void dispatch() {
    auto& msg = parser_->get();
    const unsigned version = msg.version();
    if (version != 10 && version != 11) return replyError(kStatusHTTPVersionNotSupported);
    const std::size_t hosts = msg.count(http::field::host);
    if ((version == 11 && hosts == 0) || hosts > 1) return replyError(kStatusBadRequest);
    keep_alive_ = parser_->keep_alive() && !body_unread_;
    head_ = msg.method() == http::verb::head;
    writer_.Reset(head_);
    auto scope = base::WithCancel(scope_.ctx);
    req_.emplace(std::move(msg.base()), scope.ctx, remote_, local_, kTLS);
    req_cancel_ = std::move(scope.cancel);
    parser_.reset();
    if (!req_->Valid()) return replyError(kStatusBadRequest);
    if (req_->Method() == "OPTIONS" && req_->Target() == "*") {
      writer_.Header().set(http::field::content_length, "0");
      writer_.WriteHeader(kStatusOK);
      return send();
    }
    phase_ = phase::kHandler;
    watch_cancel_ = req_cancel_;
    if (buffer_.size() > 0) {
      // A pipelined request waits in the buffer: have the exchange handed
      // back at once, as no read will wake the strand for it.
      flags_.store(kRunning | kWake, std::memory_order_relaxed);
      awaiting_resume_ = true;
    } else {
      flags_.store(kRunning, std::memory_order_relaxed);
      // The pending read notices the client going away while the handler
      // runs. A body left unread would only be read as if it were the next
      // request, so then nothing is read.
      if (!body_unread_) read();
    }
    // Run the handler outside the strand, so that the read above can tell
    // when the client goes away; deferred, it runs on this same thread next.
    asio::defer(srv_.ioc.get_executor(), [conn = self()] { conn->runHandler(); });
  }

  // On a server thread outside the strand, owning the exchange.
  void runHandler() {
    outcome_ = outcome::kUnwritten;
    try {
      srv_.threads.Enter();
      base::Defer leave([this] { srv_.threads.Leave(); });
      srv_.handler(writer_, *req_);
    } catch (const std::exception& e) {
      outcome_ = outcome::kFailed;
      base::log::Error("panic serving HTTP request", {{"remote", remote_}, {"err", e.what()}});
    } catch (...) {
      outcome_ = outcome::kFailed;
      base::log::Error("panic serving HTTP request", {{"remote", remote_}, {"err", "unknown exception"}});
    }
    if (req_cancel_) req_cancel_();  // the request is over
    bool need_strand = true;
    if constexpr (!kTLS) {
      if (outcome_ != outcome::kFailed) need_strand = !writeOnPool();
    }
    if (need_strand) {
      asio::post(stream_.get_executor(), [self = self()] { self->resume(); });
      return;
    }
    if (flags_.exchange(0, std::memory_order_acq_rel) & kWake) {
      asio::post(stream_.get_executor(), [self = self()] { self->resume(); });
    }
  }

  // Writes the reply from the handler's thread; false when the strand has to
  // finish the job (the socket is full, writing failed, or the connection
  // is to close).
  bool writeOnPool() {
    if (peer_gone_ || srv_.shutting_down) keep_alive_ = false;
    const std::string_view body = writer_.Finish(out_, req_->Version(), keep_alive_);
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(out_), asio::buffer(body)};
    const std::size_t total = out_.size() + body.size();
    written_ = 0;
    beast::error_code ec;
    while (written_ < total) {
      // The socket is in non-blocking mode; the strand meanwhile only has a
      // read pending on it, and the operating system keeps the two apart.
      auto rest = beast::buffers_suffix<std::array<asio::const_buffer, 2>>(buffers);
      rest.consume(written_);
      written_ += socket().write_some(rest, ec);
      if (ec) break;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      outcome_ = outcome::kPartial;
      return false;
    }
    if (ec) {
      outcome_ = outcome::kFailed;
      return false;
    }
    outcome_ = outcome::kWritten;
    finishExchange();
    return keep_alive_;
  }

  // On the strand: takes the exchange back from the handler's thread. True
  // when the strand owns it now; false when that thread still runs it (and
  // will post resume()).
  bool reclaim() {
    if (awaiting_resume_) return false;
    if (flags_.fetch_or(kWake, std::memory_order_acq_rel) & kRunning) {
      awaiting_resume_ = true;
      return false;
    }
    flags_.store(0, std::memory_order_relaxed);
    return true;
  }

  void resume() {
    awaiting_resume_ = false;
    flags_.store(0, std::memory_order_relaxed);
    resumeAfterPool();
  }

  // The strand owns the exchange again after the handler ran.
  void resumeAfterPool() {
    watch_cancel_ = nullptr;
    if (closed_) {
      finishExchange();
      return finalizeClose();
    }
    switch (outcome_) {
      case outcome::kWritten: return afterReply();
      case outcome::kUnwritten: return send();
      case outcome::kPartial: return sendRest();
      case outcome::kFailed:
        // A failure that escaped every wrapper or a broken write: no reply
        // can be trusted any more.
        finishExchange();
        return close();
    }
  }

  // --- writing the reply on the strand -----------------------------------

  void replyError(int status) {
    keep_alive_ = false;
    head_ = false;
    writer_.Reset(false);
    Error(writer_, StatusText(status), status);
    send();
  }

  void send() {
    if (peer_gone_ || srv_.shutting_down) keep_alive_ = false;
    const unsigned version = req_ ? req_->Version() : 11;
    writer_.Finish(out_, version, keep_alive_);
    written_ = 0;
    sendRest();
  }

  void sendRest() {
    phase_ = phase::kWriting;
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(out_), asio::buffer(writer_.Body(head_))};
    auto rest = beast::buffers_suffix<std::array<asio::const_buffer, 2>>(buffers);
    rest.consume(written_);
    asio::async_write(stream_, rest,
                      [self = self()](const beast::error_code& ec, std::size_t) { self->onWritten(ec); });
  }

  void onWritten(const beast::error_code& ec) {
    finishExchange();
    if (closed_) return;
    if (ec) return close();
    afterReply();
  }

  void finishExchange() {
    if (req_cancel_) req_cancel_();
    req_.reset();
    req_cancel_ = nullptr;
    endBusy();
  }

  void afterReply() {
    if (!keep_alive_ || peer_gone_) return linger();
    first_ = false;
    readRequest();
  }

  // --- closing ------------------------------------------------------------

  // Closes after the client had the chance to read the reply: stops
  // sending, then drops what the client still sends for a short while.
  void linger() {
    const bool unread = body_unread_ || buffer_.size() > 0 || srv_.shutting_down;
    if (kTLS || peer_gone_ || !unread) return close();
    phase_ = phase::kLinger;
    beast::error_code ec;
    socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    deadline_ = base::Clock::now() + kLingerTime;
    armTimer();
    buffer_.clear();
    read();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    disarmTimer();
    scope_.cancel();  // ends a running request's scope too
    if (phase_ == phase::kHandler && !reclaim()) {
      // The handler's thread still owns the exchange; make its writes fail and
      // finish closing in resume().
      beast::error_code ec;
      socket().shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    finishExchange();
    finalizeClose();
  }

  void finalizeClose() {
    closed_ = true;
    disarmTimer();
    scope_.cancel();
    beast::error_code ec;
    socket().close(ec);
    endBusy();
    if (!unregistered_) {
      unregistered_ = true;
      srv_.unregister(this);
    }
  }

  void endBusy() {
    if (!busy_) return;
    busy_ = false;
    srv_.endBusy();
  }

  Server::Impl& srv_;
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
  bool awaiting_resume_ = false;
  bool timer_armed_ = false;
  uint64_t timer_gen_ = 0;
  base::TimePoint deadline_{};
  bool header_deadline_set_ = false;
  std::optional<RequestParser> parser_;
  base::CancelFunc watch_cancel_;  // cancels the running request's scope
  bool body_unread_ = false;

  // The exchange: owned by whoever holds it (see above).
  std::atomic<uint32_t> flags_{0};
  std::atomic<bool> peer_gone_{false};
  std::optional<Request> req_;
  base::CancelFunc req_cancel_;
  replyWriter writer_;
  std::string out_;
  std::size_t written_ = 0;
  outcome outcome_ = outcome::kUnwritten;
  bool head_ = false;
  bool keep_alive_ = false;
  bool busy_ = false;
};

}  // namespace

void Server::Impl::accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](const beast::error_code& ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void Server::Impl::onAccept(const beast::error_code& ec, tcp::socket socket) {
  bool closed = false;
  {
    std::lock_guard lock(mu);
    closed = accept_closed;
  }
  if (closed) return finishServing(base::Ok());
  if (ec) {
    if (!temporaryAcceptError(ec)) {
      return finishServing(
          base::Fail(base::Error::New("accept tcp " + formatEndpoint(local) + ": " + ec.message())));
    }
    retry_delay = retry_delay == base::Duration{} ? std::chrono::milliseconds(5) : retry_delay * 2;
    if (retry_delay > std::chrono::seconds(1)) retry_delay = std::chrono::seconds(1);
    base::log::Warn("http: accept error; retrying", {{"err", ec.message()}, {"delay", retry_delay}});
    accept_retry.expires_after(retry_delay);
    accept_retry.async_wait([this](const beast::error_code& wait_ec) {
      if (!wait_ec) accept();
    });
    return;
  }
  retry_delay = {};
  std::shared_ptr<connBase> conn;
  if (tls) {
    conn = std::make_shared<connection<ssl::stream<tcp::socket>>>(
        *this, ssl::stream<tcp::socket>(std::move(socket), *tls));
  } else {
    conn = std::make_shared<connection<tcp::socket>>(*this, std::move(socket));
  }
  {
    std::lock_guard lock(mu);
    conns.push_front(conn);
    conn->registration = conns.begin();
  }
  asio::dispatch(conn->Executor(), [conn] { conn->Start(); });
  accept();
}

void Server::Impl::finishServing(base::Status status) {
  std::lock_guard lock(mu);
  // The first result stays; a later one does not replace it.
  if (!serve_result) serve_result = std::move(status);
  cv.notify_all();
}

void Server::Impl::closeAcceptor() {
  asio::post(accept_strand, [this] {
    beast::error_code ec;
    acceptor.close(ec);
    accept_retry.cancel();
    std::lock_guard lock(mu);
    if (!serve_started && !serve_result) serve_result = base::Ok();
    cv.notify_all();
  });
}

std::vector<std::shared_ptr<connBase>> Server::Impl::liveConnections() {
  // Collected under the lock and used (and released) outside it, as
  // releasing a connection may take the lock.
  std::vector<std::shared_ptr<connBase>> live;
  std::lock_guard lock(mu);
  live.reserve(conns.size());
  for (auto& weak : conns) {
    if (auto conn = weak.lock()) live.push_back(std::move(conn));
  }
  return live;
}

void Server::Impl::unregister(connBase* conn) {
  std::lock_guard lock(mu);
  conns.erase(conn->registration);
  if (conns.empty()) cv.notify_all();
}

void Server::Impl::endBusy() {
  if (busy.fetch_sub(1, std::memory_order_acq_rel) == 1 && shutting_down.load()) {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<Server>> Server::Listen(const base::Context& listener_scope, Handler handler,
                                                     ServerOptions options) {
  const std::string addr = options.addr;
  auto fail = [&addr](const std::string& cause) {
    return base::Fail(base::Error::Wrap("failed to listen on " + base::Quote(addr), base::Error::New(cause)));
  };
  auto authority = boost::urls::parse_authority(addr);
  if (!authority || authority->has_userinfo()) return fail("address " + addr + ": invalid address");
  if (!authority->has_port() || authority->port().empty()) {
    return fail("address " + addr + ": missing port in address");
  }
  std::string host;
  switch (authority->host_type()) {
    case boost::urls::host_type::ipv4: host = authority->host_ipv4_address().to_string(); break;
    case boost::urls::host_type::ipv6: host = authority->host_ipv6_address().to_string(); break;
    default: host = authority->host(); break;
  }
  const std::string port = authority->port();
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned value = 0;
    const auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (err != std::errc() || end != port.data() + port.size() || value > 65535) {
      return fail("address " + addr + ": invalid port");
    }
  }

  auto impl = std::make_unique<Impl>(listener_scope, std::move(handler), std::move(options));
  beast::error_code ec;
  tcp::resolver resolver(impl->ioc);
  auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec)
    return fail("listen tcp " + addr + ": lookup " + (host.empty() ? port : host) + ": " + ec.message());
  // An empty host listens on every interface: IPv6 accepting IPv4 too when
  // the machine has IPv6, else IPv4.
  std::vector<tcp::endpoint> candidates;
  for (const auto& entry : results) {
    if (host.empty() && entry.endpoint().address().is_v6()) {
      candidates.insert(candidates.begin(), entry.endpoint());
    } else {
      candidates.push_back(entry.endpoint());
    }
  }
  if (!host.empty() && candidates.size() > 1) candidates.resize(1);
  std::string last_error = "no address";
  for (const tcp::endpoint& ep : candidates) {
    tcp::acceptor& acc = impl->acceptor;
    beast::error_code op_ec;
    acc.open(ep.protocol(), op_ec);
    if (op_ec) {
      last_error = "socket: " + op_ec.message();
      continue;
    }
    if (ep.address().is_v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), op_ec);
    acc.set_option(asio::socket_base::reuse_address(true), op_ec);
    acc.bind(ep, op_ec);
    if (!op_ec) acc.listen(asio::socket_base::max_listen_connections, op_ec);
    if (op_ec) {
      last_error = "bind: " + op_ec.message();
      beast::error_code ignored;
      acc.close(ignored);
      continue;
    }
    impl->local = acc.local_endpoint(op_ec);
    break;
  }
  if (!impl->acceptor.is_open()) return fail("listen tcp " + addr + ": " + last_error);

  impl->threads.Start();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
  // Every request scope ends here, so handlers return promptly; a connection
  // whose handler still runs finishes closing once it returns.
  Close();
  {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [this] { return impl_->conns.empty(); });
  }
  impl_->work.reset();
  impl_->threads.Join();
}

bool Server::CloseAndWait(base::Duration limit) {
  Close();
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [this] { return impl_->conns.empty(); });
}

tcp::endpoint Server::LocalEndpoint() const { return impl_->local; }

// The pointer is read on the accept strand without a lock, so it has to be set before Serve.
void Server::UseTLS(std::shared_ptr<ssl::context> ctx) { impl_->tls = std::move(ctx); }

base::Status Server::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->serve_started) return base::Fail("http: server already serving");
    if (impl_->serve_result) return *impl_->serve_result;  // shut down before serving
    impl_->serve_started = true;
  }
  // Posted because the acceptor is used on its strand only; Serve's own thread just waits for the
  // result.
  asio::post(impl_->accept_strand, [impl = impl_.get()] { impl->accept(); });
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [this] { return impl_->serve_result.has_value(); });
  return *impl_->serve_result;
}

base::Status Server::Shutdown(const base::Context& ctx) {
  Impl& s = *impl_;
  s.shutting_down = true;
  {
    std::lock_guard lock(s.mu);
    s.accept_closed = true;
  }
  s.closeAcceptor();
  for (auto& conn : s.liveConnections()) asio::post(conn->Executor(), [conn] { conn->CloseIfIdle(); });
  std::unique_lock lock(s.mu);
  if (s.cv.wait(lock, ctx.StopToken(), [&s] { return s.busy.load() == 0; })) return base::Ok();
  return base::Fail(ctx.Err());
}

void Server::Close() {
  Impl& s = *impl_;
  s.shutting_down = true;
  {
    std::lock_guard lock(s.mu);
    s.accept_closed = true;
  }
  s.closeAcceptor();
  for (auto& conn : s.liveConnections()) asio::post(conn->Executor(), [conn] { conn->ForceClose(); });
}

}  // namespace pixtrand::api
