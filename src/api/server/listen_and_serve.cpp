#include "api/server/listen_and_serve.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <thread>

#include "api/server/endpoint.h"
#include "api/server/key_pair.h"
#include "base/defer.h"
#include "base/log.h"
#include "base/text.h"

namespace pixtrand::api {

namespace ssl = boost::asio::ssl;

namespace {

// How long handlers get to return after the connections were closed at the
// end of the shut-down limit; they see their request scope end at once.
constexpr base::Duration kLeaveBehindGrace = std::chrono::milliseconds(100);

// "1.2" for TLS1_2_VERSION.
std::string versionName(uint16_t version) {
  if ((version >> 8) != 3 || (version & 0xff) == 0) return std::to_string(version);
  return "1." + std::to_string((version & 0xff) - 1);
}

}  // namespace

const base::Error& ErrHandlersStillRunning() {
  // Made on first use: the deadline error it wraps is a static of another
  // file.
  static const base::Error err =
      base::Error::WithCause(base::DeadlineExceeded.Message(), base::DeadlineExceeded);
  return err;
}

base::Status ListenAndServe(const base::Context& run_scope, Handler handler, ListenOptions options) {
  // The listener scope: the parent of every request scope, cancelled on
  // every way out.
  auto listener = base::WithCancel(run_scope);
  base::Defer end_listener(listener.cancel);

  const std::string addr = options.server.addr;
  auto listening = Server::Listen(listener.ctx, std::move(handler), std::move(options.server));
  if (!listening) return base::Fail(listening.error());
  std::unique_ptr<Server> server = std::move(*listening);

  // TLS with the one certificate chain and key when a certificate is set; a
  // key file alone is ignored.
  if (!options.certificate_file.empty()) {
    if (options.key_file.empty()) return base::Fail("no key file provided, but certificate file provided");
    auto tls = LoadKeyPair(options.certificate_file, options.key_file);
    if (!tls) return base::Fail(base::Error::Wrap("failed to load TLS key pair", tls.error()));
    const auto& version = options.min_tls_version;
    if (!version) return base::Fail(base::Error::Wrap("invalid minimum TLS version", version.error()));
    // The protocol numbers are OpenSSL's version constants (TLS1_2_VERSION
    // is 0x0303).
    if (SSL_CTX_set_min_proto_version((*tls)->native_handle(), *version) != 1) {
      ERR_clear_error();
      return base::Fail(
          base::Error::Wrap("invalid minimum TLS version",
                            base::Error::New("unsupported TLS version: " + versionName(*version))));
    }
    // The system's OpenSSL policy stays in force: at security level 1 and
    // above OpenSSL 3 negotiates nothing below TLS 1.2, whatever the minimum.
    if (*version < TLS1_2_VERSION && SSL_CTX_get_security_level((*tls)->native_handle()) >= 1) {
      base::log::Warn("TLS versions below 1.2 stay refused by the system's OpenSSL security level",
                      {{"min_tls_version", versionName(*version)},
                       {"security_level", SSL_CTX_get_security_level((*tls)->native_handle())}});
    }
    server->UseTLS(std::move(*tls));
  }

  // Serve on a thread of its own, and shut down here once the run scope
  // ends; the two form one group whose scope a serving failure cancels.
  const auto local = server->LocalEndpoint();
  base::log::Default().Info(listener.ctx, "serving HTTP traffic",
                            {{"addr", addr}, {"local_addr", FormatEndpoint(local)}});
  if (options.on_listening) options.on_listening(local);

  auto group = base::WithCancel(listener.ctx);
  base::Status serve_status;
  std::jthread serving([&] {
    if (auto st = server->Serve(); !st) {
      serve_status = base::Fail(base::Error::Wrap("http server failed", st.error()));
      group.cancel();
    }
  });

  base::Status shutdown_status;
  {
    // A serving failure also ends the wait: nothing is served any more.
    auto wait = base::WithCancel(group.ctx);
    base::DoneCallback on_run_end(run_scope, wait.cancel);
    wait.ctx.Wait();
    // The limit runs in a scope that keeps the group's values but not its
    // cancellation, so the ended run scope does not cut it short.
    auto limit = base::WithTimeout(base::WithoutCancel(group.ctx), options.shutdown_timeout);
    shutdown_status = server->Shutdown(limit.ctx);
    limit.cancel();
  }

  // Join the serving thread; closing the server ends every request scope and
  // joins its threads.
  serving.join();
  group.cancel();
  listener.cancel();
  if (!shutdown_status && !server->CloseAndWait(kLeaveBehindGrace)) {
    // A handler ignores its ended scope. The shut-down limit is over, so the
    // server is not waited for: it stays as it is, never destroyed, and the
    // caller ends the process on this error.
    base::log::Warn("a request handler is still running after the shut-down limit; leaving it behind");
    (void)server.release();
    return base::Fail(ErrHandlersStillRunning());
  }
  server.reset();
  if (!serve_status) return serve_status;
  return shutdown_status;
}

}  // namespace pixtrand::api
