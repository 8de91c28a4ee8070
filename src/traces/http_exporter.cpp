/*
 * Posts encoded span batches to an OTLP/HTTP receiver over one kept-alive connection, plain or
 * TLS. An export holds the mutex from the shutdown check through its last retry, so exports run
 * one at a time. Each attempt resolves the host if no connection is open, then runs a coroutine on
 * the caller's own thread by driving the I/O context until the exchange ends. When the scope ends,
 * a close is posted to that same context, which makes the pending operation fail. The factory
 * prepares the TLS context that later connections share.
 */
#include "traces/http_exporter.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <mutex>
#include <optional>

#include "base/text.h"
#include "pixtrand/rpc_status.pb.h"
#include "traces/export_retry.h"
#include "traces/gzip.h"
#include "traces/host_lookup.h"
#include "traces/otlp_wire.h"

namespace pixtrand::traces {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Completes operations with a tuple that starts with the error code, so that network failures are
// returned as values instead of thrown in the coroutine.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Bound on what is read of a reply: an OTLP reply is small.
constexpr size_t kMaxReplyBody = 1 << 20;

struct reply {
  unsigned status = 0;
  std::string reason;
  std::string content_type;
  std::string body;
  std::optional<base::Duration> retry_after;
};

bool isIPAddress(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// A short, printable excerpt of an error body.
std::string excerpt(std::string_view body) {
  // Converted after the cut, since 200 bytes may end in the middle of a multi-byte character.
  std::string out = base::ToValidUTF8(body.substr(0, 200));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return std::string(base::TrimSpace(out));
}

class httpExporter final : public OTLPSpanExporter {
 public:
  httpExporter(ExporterSettings s, std::shared_ptr<ssl::context> tls)
      : s_(std::move(s)),
        tls_ctx_(std::move(tls)),
        url_((s_.insecure ? "http://" : "https://") + s_.target + s_.url_path),
        failures_("http") {}

  base::Status ExportEncoded(const base::Context& ctx, const EncodedSpans& batch) override {
    // Held across all retries: a second export, or Shutdown, waits until this one is finished.
    std::lock_guard lock(mu_);
    if (shutdown_) return base::Fail(ErrAlreadyShutdown);
    return send(ctx, EncodeOTLP(batch), batch.size());
  }

  base::Status Shutdown(const base::Context&) override {
    std::lock_guard lock(mu_);  // waits for an export in progress, which its own scope bounds
    if (shutdown_) return base::Fail(ErrAlreadyShutdown);
    shutdown_ = true;
    dropConnection();
    return base::Ok();
  }

 private:
  // Sends one export request of that many spans. Called under mu_.
  base::Status send(const base::Context& ctx, std::string body, size_t spans) {
    // Compressed once, ahead of the retries, so each attempt sends the same bytes; a failure here
    // returns before any attempt is made.
    if (s_.gzip) {
      auto zipped = Gzip(body);
      if (!zipped) return base::Fail(zipped.error());
      body = std::move(*zipped);
    }
    base::Status st = RetryExport(ctx, [&](const base::Context& c) { return attempt(c, body); });
    if (!st) {
      st = base::Fail(base::Error::Wrap("failed to send spans to " + url_, st.error()));
      failures_.Report(st.error(), spans);
    }
    return st;
  }

  AttemptResult attempt(const base::Context& ctx, const std::string& body) {
    // A scope inside the export's: it ends at the attempt's timeout or with ctx, whichever comes
    // first. With a 10 s timeout and 4 s left in ctx, the attempt has 4 s.
    auto scope = base::WithTimeout(ctx, s_.timeout);
    if (!connected_) {
      // Looked up again for every new connection; the lookup ends with the
      // attempt's scope even when the name server does not answer.
      auto found = lookup_.Resolve(scope.ctx, s_.host, s_.port);
      if (!found) {
        scope.cancel();
        return {base::Fail(found.error()), true, std::nullopt};
      }
      endpoints_ = std::move(*found);
    }
    // Filled by the completion handler; it stays empty if the coroutine never completes, which is
    // reported below as "no reply".
    std::optional<base::Result<reply>> out;
    asio::co_spawn(ioc_, roundTrip(body), [&](std::exception_ptr e, base::Result<reply> r) {
      out = e ? base::Result<reply>(base::Fail("unexpected failure of the HTTP exchange")) : std::move(r);
    });
    {
      // Ending the scope closes the connection, which ends every operation
      // in progress at once.
      base::DoneCallback stop(scope.ctx, [this] { asio::post(ioc_, [this] { closeConnection(); }); });
      // A context that ran out of work stays stopped, and run would return at once without this
      // restart. The close is posted, not made directly, because the callback may run on another
      // thread and the streams must be touched only from this context.
      ioc_.restart();
      ioc_.run();
    }
    ioc_.restart();
    ioc_.poll();  // a close request that came too late
    // Read before the cancel below, which ends the scope itself and would make every failure look
    // like a timeout.
    const bool ended = scope.ctx.Done();
    scope.cancel();
    // The connection is dropped because a failed exchange may leave part of a reply unread, which
    // the next request would take for its own. A complete reply is used even if the scope ended
    // meanwhile.
    if (!out || !*out) {
      dropConnection();
      if (ended) {
        // The request's own timeout is a passing failure; the export's scope
        // ending is not retried (RetryExport sees it).
        return {base::Fail(base::Error::Wrap("request ended", scope.ctx.Err())), true, std::nullopt};
      }
      return {base::Fail(out ? out->error() : base::Error::New("no reply")), true, std::nullopt};
    }
    const reply& r = **out;
    if (r.status >= 200 && r.status < 300) return {base::Ok(), false, std::nullopt};
    std::string detail;
    // A protobuf error body carries a status message; if it does not parse, only the status line
    // is reported. Other bodies are quoted, giving for example "HTTP status 503 Service
    // Unavailable: overloaded".
    if (r.content_type == "application/x-protobuf") {
      pixtrand::otlp::RPCStatus status;
      if (status.ParseFromString(r.body)) detail = status.message();
    } else {
      detail = excerpt(r.body);
    }
    std::string msg = "HTTP status " + std::to_string(r.status) + (r.reason.empty() ? "" : " " + r.reason);
    if (!detail.empty()) msg += ": " + detail;
    // Other failures, such as 400 or 500, are final. The receiver's requested delay is handed on
    // for RetryExport to use.
    const bool retryable = r.status == 429 || r.status == 502 || r.status == 503 || r.status == 504;
    return {base::Fail(msg), retryable, r.retry_after};
  }

  // Connects when needed, sends the request and reads the reply.
  asio::awaitable<base::Result<reply>> roundTrip(const std::string& body) {
    // Noted before connect changes the flag: only a failure on a connection from an earlier
    // attempt earns the second try below.
    const bool reused = connected_;
    if (!connected_) {
      if (auto st = co_await connect(); !st) co_return base::Fail(st.error());
    }
    http::request<http::string_body> req{http::verb::post, s_.url_path, 11};
    // Configured headers go in first so that the ones set after them win. Only the user agent
    // gives way to a configured value.
    for (const auto& [name, value] : s_.headers) req.set(name, value);
    req.set(http::field::host, s_.target);
    if (req.find(http::field::user_agent) == req.end())
      req.set(http::field::user_agent, "pixtrand-otlp/" PIXTRAND_VERSION);
    req.set(http::field::content_type, "application/x-protobuf");
    if (s_.gzip) {
      req.set(http::field::content_encoding, "gzip");
    } else {
      // A configured Content-Encoding would misdescribe the uncompressed body.
      req.erase(http::field::content_encoding);
    }
    req.keep_alive(true);
    req.body() = body;
    // Must follow the body, since it derives Content-Length from it.
    req.prepare_payload();

    auto result = co_await exchange(req);
    if (!result && reused && !closed_by_us_) {
      // The receiver may have closed the kept-alive connection meanwhile:
      // one more try on a fresh one.
      dropConnection();
      // Uses the endpoints of the earlier lookup, as attempt resolves nothing while a connection
      // is open. If this try fails too, the error goes back to RetryExport.
      if (auto st = co_await connect(); !st) co_return base::Fail(st.error());
      result = co_await exchange(req);
    }
    if (!result) dropConnection();
    co_return result;
  }

  // Builds a fresh stream for each connection, since a TLS stream cannot be used again after its
  // session. As s_.insecure is constant, only one of tcp_ and tls_ is ever filled, and exchange
  // relies on that to choose the stream. connected_ is set last, so a failed connect or handshake
  // leaves it false.
  asio::awaitable<base::Status> connect() {
    dropConnection();
    closed_by_us_ = false;
    if (s_.insecure) {
      tcp_.emplace(ioc_);
      auto [ec, ep] = co_await tcp_->async_connect(endpoints_, kUseTuple);
      if (ec) co_return base::Fail("connect to " + s_.target + ": " + ec.message());
      tcp_->socket().set_option(tcp::no_delay(true));
    } else {
      tls_.emplace(ioc_, *tls_ctx_);
      // The server name extension takes host names only, so it is left out for an address literal.
      if (!isIPAddress(s_.host) && !SSL_set_tlsext_host_name(tls_->native_handle(), s_.host.c_str())) {
        co_return base::Fail("failed to set the TLS server name");
      }
      // Must be set before the handshake. Checking the chain alone would accept a certificate that
      // a trusted authority issued for some other host.
      tls_->set_verify_callback(ssl::host_name_verification(s_.host));
      auto [ec, ep] = co_await beast::get_lowest_layer(*tls_).async_connect(endpoints_, kUseTuple);
      if (ec) co_return base::Fail("connect to " + s_.target + ": " + ec.message());
      beast::get_lowest_layer(*tls_).socket().set_option(tcp::no_delay(true));
      auto [hec] = co_await tls_->async_handshake(ssl::stream_base::client, kUseTuple);
      if (hec) co_return base::Fail("TLS handshake with " + s_.target + ": " + tlsError(hec));
    }
    connected_ = true;
    co_return base::Ok();
  }

  asio::awaitable<base::Result<reply>> exchange(http::request<http::string_body>& req) {
    http::response_parser<http::string_body> parser;
    // A body over 1,048,576 bytes makes the read fail, and with it the exchange.
    parser.body_limit(kMaxReplyBody);
    beast::error_code ec;
    if (tcp_) {
      std::tie(ec, std::ignore) = co_await http::async_write(*tcp_, req, kUseTuple);
      if (!ec) std::tie(ec, std::ignore) = co_await http::async_read(*tcp_, buffer_, parser, kUseTuple);
    } else if (tls_) {
      std::tie(ec, std::ignore) = co_await http::async_write(*tls_, req, kUseTuple);
      if (!ec) std::tie(ec, std::ignore) = co_await http::async_read(*tls_, buffer_, parser, kUseTuple);
    } else {
      co_return base::Fail("not connected");
    }
    if (ec) co_return base::Fail("exchange with " + s_.target + ": " + ec.message());
    const auto& res = parser.get();
    reply r;
    r.status = res.result_int();
    r.reason = std::string(res.reason());
    if (auto it = res.find(http::field::content_type); it != res.end())
      r.content_type = std::string(it->value());
    if (auto it = res.find(http::field::retry_after); it != res.end()) {
      unsigned secs = 0;
      const auto v = it->value();
      // Only whole seconds are taken: "30" gives 30 s, while a date or "1.5" leaves the delay
      // unset.
      const auto [end, perr] = std::from_chars(v.data(), v.data() + v.size(), secs);
      if (perr == std::errc() && end == v.data() + v.size()) r.retry_after = std::chrono::seconds(secs);
    }
    r.body = res.body();
    // The receiver will not keep the connection, so the next attempt starts with a new lookup and
    // connect.
    if (!res.keep_alive()) dropConnection();
    co_return r;
  }

  static std::string tlsError(const beast::error_code& ec) {
    std::string msg = ec.message();
    // OpenSSL's error queue belongs to the thread; entries left in it could be taken for the
    // failure of a later operation.
    ERR_clear_error();
    return msg;
  }

  // Run on the I/O context: ends every operation in progress.
  void closeConnection() {
    // Tells roundTrip that the failure it is about to see is our own doing, so that it does not
    // reconnect after the scope has ended.
    closed_by_us_ = true;
    beast::error_code ec;
    if (tcp_) tcp_->socket().close(ec);
    if (tls_) beast::get_lowest_layer(*tls_).socket().close(ec);
  }

  // Only while no operation is in progress.
  void dropConnection() {
    beast::error_code ec;
    if (tcp_) tcp_->socket().close(ec);
    if (tls_) beast::get_lowest_layer(*tls_).socket().close(ec);
    connected_ = false;
    // Bytes left from the old connection would otherwise be parsed as the start of the next reply.
    // closeConnection leaves the buffer alone because a read may still be using it.
    buffer_.clear();
  }

  const ExporterSettings s_;
  const std::shared_ptr<ssl::context> tls_ctx_;
  // Appears only in error text; requests are built from the target and the path.
  const std::string url_;
  ExportFailureLog failures_;

  std::mutex mu_;  // serialises Export and Shutdown; guards everything below
  bool shutdown_ = false;
  // Declared before the streams, which refer to it and so must be destroyed first.
  asio::io_context ioc_{1};
  HostLookup lookup_;
  std::vector<tcp::endpoint> endpoints_;  // of the latest lookup
  std::optional<beast::tcp_stream> tcp_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls_;
  beast::flat_buffer buffer_;
  bool connected_ = false;
  bool closed_by_us_ = false;
};

}  // namespace

// The TLS context stays null for plain HTTP, which is allowed because only the TLS branch of
// connect dereferences it.
base::Result<std::shared_ptr<SpanExporter>> NewHTTPExporter(const ExporterSettings& settings) {
  std::shared_ptr<ssl::context> tls;
  if (!settings.insecure) {
    tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    tls->set_verify_mode(ssl::verify_peer, ec);
    // Configured roots replace the system's; the default paths are loaded only when there are
    // none.
    if (settings.tls && settings.tls->root_certificates) {
      tls->add_certificate_authority(asio::buffer(*settings.tls->root_certificates), ec);
      if (ec) return base::Fail("invalid trusted certificates: " + ec.message());
    } else {
      tls->set_default_verify_paths(ec);
      if (ec) return base::Fail("failed to load the system's trusted roots: " + ec.message());
    }
    if (settings.tls && !settings.tls->client_certificate.empty()) {
      tls->use_certificate_chain(asio::buffer(settings.tls->client_certificate), ec);
      if (!ec) tls->use_private_key(asio::buffer(settings.tls->client_key), ssl::context::pem, ec);
      if (ec) {
        // Clearing the queue does not lose the reason, which comes from the code kept in ec.
        ERR_clear_error();
        return base::Fail("invalid client certificate or key: " + ec.message());
      }
    }
  }
  return std::shared_ptr<SpanExporter>(std::make_shared<httpExporter>(settings, std::move(tls)));
}

}  // namespace pixtrand::traces
