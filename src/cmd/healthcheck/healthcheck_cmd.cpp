/*
 * Turns the server configuration into a /healthz URL, sends one GET to it and maps the reply to a
 * status. The subcommand's callback builds the configuration and calls Probe, which gets the URL
 * from ProbeTarget, parses it and hands it to a Prober. Prober::Get chains asynchronous steps
 * (resolve, connect, TLS handshake for https, write, header read) on its own io_context, run by
 * the calling thread. The steps share one result code: the step that fails, or the last one,
 * stores it and stops the loop.
 */
#include "cmd/healthcheck/healthcheck_cmd.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include "base/log.h"
#include "base/text.h"
#include "config/command.h"

namespace pixtrand::cmd::healthcheck {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

base::Result<std::string> ProbeTarget(const config::ServerConfig& cfg) {
  const std::string scheme = cfg.CertificateFile.empty() ? "http" : "https";
  // A URL is not a listen address: the server could not listen on it, so the
  // probe refuses it instead of guessing.
  if (cfg.Addr.starts_with("http://") || cfg.Addr.starts_with("https://")) {
    return base::Fail("server address " + base::Quote(cfg.Addr) +
                      " is a URL, not a listen address; use host:port or :port");
  }
  const std::string host = cfg.Addr.starts_with(":") ? "localhost" + cfg.Addr : cfg.Addr;
  return scheme + "://" + host + "/healthz";
}

namespace {

// One probe on a private io_context: every step runs under one deadline and
// ends early when the scope ends.
class Prober {
 public:
  // Good for one Get: the io_context is stopped at its end and not restarted, so a second run()
  // would return at once.
  Prober(const base::Context& ctx, base::Duration timeout) : ctx_(ctx), timeout_(timeout) {}

  base::Result<unsigned> Get(const boost::urls::url_view& url) {
    const bool tls = url.scheme() == "https";
    // The address without the brackets of an IPv6 literal, for the resolver.
    const std::string host = url.host_address();
    const bool named = url.host_type() == boost::urls::host_type::name;
    std::string port = url.port();
    if (port.empty()) port = tls ? "443" : "80";

    ssl_.set_verify_mode(asio::ssl::verify_none);  // the certificate usually names the public host
    beast::ssl_stream<beast::tcp_stream> stream(ioc_, ssl_);
    beast::tcp_stream& tcp_layer = beast::get_lowest_layer(stream);
    tcp::resolver resolver(ioc_);

    http::request<http::empty_body> req{http::verb::get, url.encoded_path(), 11};
    req.set(http::field::host, url.encoded_host_and_port());
    req.set(http::field::user_agent, "pixtrand/Vorlane Labs");
    req.set(http::field::connection, "close");
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // the body is not read

    beast::error_code result;
    // Ends the probe on success too: on_read passes its empty error code through here, and
    // stopping the loop lets run() return.
    const auto fail = [&](beast::error_code ec) {
      result = ec;
      ioc_.stop();
    };
    // Set once and not renewed between steps, so connect, handshake, write and header read share
    // what is left of one timeout_.
    tcp_layer.expires_after(timeout_);
    resolver.async_resolve(host, port, [&](beast::error_code ec, tcp::resolver::results_type eps) {
      if (ec) return fail(ec);
      tcp_layer.async_connect(eps, [&](beast::error_code ec, const tcp::endpoint&) {
        if (ec) return fail(ec);
        const auto send = [&] {
          // Copied into the write handlers below, since send has returned by the time the write
          // completes.
          const auto on_read = [&](beast::error_code ec, size_t) { fail(ec); };
          if (tls) {
            http::async_write(stream, req, [&, on_read](beast::error_code ec, size_t) {
              if (ec) return fail(ec);
              http::async_read_header(stream, buffer, parser, on_read);
            });
          } else {
            http::async_write(tcp_layer, req, [&, on_read](beast::error_code ec, size_t) {
              if (ec) return fail(ec);
              http::async_read_header(tcp_layer, buffer, parser, on_read);
            });
          }
        };
        if (!tls) return send();
        // Server names only: an IP literal is not sent as SNI.
        if (named && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
          return fail(
              beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
        }
        // send is copied because the connect handler returns, and its locals go, before the
        // handshake completes.
        stream.async_handshake(asio::ssl::stream_base::client, [&, send](beast::error_code ec) {
          if (ec) return fail(ec);
          send();
        });
      });
    });
    // The scope's end stops the probe from the outside.
    bool cancelled = false;
    base::DoneCallback on_done(ctx_, [&] {
      // Posted rather than done here, so that the flag, resolver and socket are touched by the
      // thread in run(), whichever thread ends the scope. If the loop has already stopped, this
      // does not execute and the finished result stands.
      asio::post(ioc_, [&] {
        cancelled = true;
        resolver.cancel();
        tcp_layer.cancel();
      });
    });
    ioc_.run();
    // Checked first, because cancelled steps store just an aborted-operation code, while the
    // scope's error says why the probe ended.
    if (cancelled && ctx_.Err()) return base::Fail(ctx_.Err());
    if (result && !(result == beast::error::timeout)) return base::Fail(result.message());
    if (result) return base::Fail("timed out after " + base::FormatDuration(timeout_));
    return parser.get().result_int();
  }

 private:
  base::Context ctx_;
  base::Duration timeout_;
  asio::io_context ioc_;
  asio::ssl::context ssl_{asio::ssl::context::tls_client};
};

}  // namespace

base::Status Probe(const base::Context& ctx, const config::ServerConfig& cfg, base::Duration timeout) {
  auto target = ProbeTarget(cfg);
  if (!target) return base::Fail(base::Error::Wrap("failed to create health check request", target.error()));
  // The parsed URL is a view into *target, so target must stay alive until Get has returned.
  auto url = boost::urls::parse_absolute_uri(*target);
  if (!url) {
    return base::Fail(base::Error::Wrap("failed to create health check request",
                                        base::Error::New("invalid URL " + base::Quote(*target))));
  }
  Prober prober(ctx, timeout);
  auto status = prober.Get(*url);
  if (!status) return base::Fail(base::Error::Wrap("failed to perform health check request", status.error()));
  // Redirects are not followed, so 204 passes but 301 fails.
  if (*status < 200 || *status > 299) {
    return base::Fail("health check request returned non-2xx status code: " + std::to_string(*status));
  }
  base::log::Info("OK");
  return base::Ok();
}

Subcommand NewCmd(CLI::App& root) {
  CLI::App* app = root.add_subcommand("healthcheck", "Check the server is running and is healthy.");
  auto cmd = config::Command::Attach(app, config::ServerFlags());
  // The options are read when the callback runs, since parsing happens after NewCmd has returned.
  return Subcommand{app, [cmd](const base::Context& run_scope) -> base::Status {
                      if (auto st = cmd->Resolve(); !st) return st;
                      auto cfg = config::ServerConfigFromCommand(*cmd);
                      if (!cfg)
                        return base::Fail(base::Error::Wrap("failed to parse server config", cfg.error()));
                      return Probe(run_scope, *cfg);
                    }};
}

}  // namespace pixtrand::cmd::healthcheck
