// HTTPS and the start-up errors of ListenAndServe.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <filesystem>
#include <future>
#include <latch>
#include <optional>
#include <thread>

#include "api/endpoints/health.h"
#include "api/handler.h"
#include "api/http/error_reply.h"
#include "api/server/listen_and_serve.h"
#include "api/server/router.h"
#include "api/server_test_support.h"
#include "api/testing/running_server.h"
#include "base/defer.h"

namespace pixtrand::api::testing {
namespace {

// ListenOptions as the server command makes them from its configuration.
ListenOptions withTLS(std::string cert, std::string key, std::string min_version, std::string addr = "") {
  ListenOptions o;
  o.server.addr = std::move(addr);
  o.certificate_file = std::move(cert);
  o.key_file = std::move(key);
  // The outcome of the conversion is stored unchecked, so a bad version such as "1.4" shows up as
  // a start-up error of ListenAndServe and not here.
  o.min_tls_version = config::TLSVersion(std::move(min_version)).ToTLSConstant();
  return o;
}

// --- TLS ---------------------------------------------------------------------

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the unique name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/api_test_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  // Takes the key files with it; the tests declare the directory before their servers, so it is
  // removed after they have stopped.
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A self-signed certificate for localhost and its key, as PEM files.
void writeKeyPair(const std::string& cert_file, const std::string& key_file) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  // Valid from now for 86400 seconds, which is one day.
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                             -1, -1, 0);
  // Issuer equals subject and the certificate is signed with its own key, which makes it
  // self-signed.
  X509_set_issuer_name(cert, name);
  // Signing comes last because the signature covers all fields set above. The call returns the
  // signature's size, or 0 on failure.
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  FILE* f = std::fopen(cert_file.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen(key_file.c_str(), "w");
  // No cipher and no passphrase: the key is written unencrypted, so the server can load it without
  // a prompt.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  // The certificate holds its own reference to the key, so both are released here.
  X509_free(cert);
  EVP_PKEY_free(key);
}

// GET path over HTTPS with the client's highest protocol version capped;
// the reply, or nothing when the handshake or the exchange failed.
std::optional<http::response<http::string_body>> httpsGet(uint16_t port, std::string_view path,
                                                          int max_version = TLS1_3_VERSION) {
  asio::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  // The test certificate is self-signed and would fail verification.
  ctx.set_verify_mode(ssl::verify_none);
  // Only the upper end is capped. When the server's minimum lies above it, the two share no
  // version and the handshake fails, which the caller sees as nothing returned.
  SSL_CTX_set_max_proto_version(ctx.native_handle(), max_version);
  ssl::stream<tcp::socket> stream(ioc, ctx);
  beast::error_code ec;
  stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return std::nullopt;
  timeval tv{5, 0};
  ::setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  stream.handshake(ssl::stream_base::client, ec);
  if (ec) return std::nullopt;
  http::request<http::empty_body> req(http::verb::get, path, 11);
  req.set(http::field::host, "localhost");
  http::write(stream, req, ec);
  if (ec) return std::nullopt;
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  // Returns once one whole reply is parsed, without waiting for the server to close. No TLS
  // shutdown follows; the socket just closes with the stream.
  http::read(stream, buffer, res, ec);
  if (ec) return std::nullopt;
  return res;
}

TEST(Server, ServesHTTPSWithTheMinimumVersion) {
  TempDir dir;
  writeKeyPair(dir.File("cert.pem"), dir.File("key.pem"));
  {
    // The enclosing block stops this server before the next one starts with another minimum
    // version.
    RunningServer s(serviceHandler(), withTLS(dir.File("cert.pem"), dir.File("key.pem"), "1.2"));
    // Result() waits for ListenAndServe to return, but the message is evaluated only if the
    // assertion fails, and with port 0 the server has already ended.
    ASSERT_NE(s.port, 0) << s.Result().error().Message();
    auto tls12 = httpsGet(s.port, "/healthz", TLS1_2_VERSION);
    ASSERT_TRUE(tls12);
    EXPECT_EQ(tls12->body(), "OK");
    // Plain HTTP on the HTTPS port gets no HTTP reply.
    Conn plain(s.port);
    plain.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    // Passes for anything but a 200 reply: other bytes, an immediate close or silence until the
    // read limit.
    EXPECT_FALSE(plain.ReadToEnd().starts_with("HTTP/1.1 200"));
  }
  {
    RunningServer s(serviceHandler(), withTLS(dir.File("cert.pem"), dir.File("key.pem"), "1.3"));
    ASSERT_NE(s.port, 0) << s.Result().error().Message();
    // The client's default cap is TLS 1.3 and the server's minimum is 1.3, so this exchange can
    // only use 1.3. The unknown path is answered with the greeting.
    auto tls13 = httpsGet(s.port, "/nowhere");
    ASSERT_TRUE(tls13);
    EXPECT_EQ(tls13->body(), kGreeting);
    // Both caps lie below the minimum of 1.3, so no reply may come back even though the path
    // exists.
    EXPECT_FALSE(httpsGet(s.port, "/healthz", TLS1_2_VERSION));
    EXPECT_FALSE(httpsGet(s.port, "/healthz", TLS1_1_VERSION));
  }
}

TEST(Server, HTTPSLargeReply) {
  TempDir dir;
  writeKeyPair(dir.File("cert.pem"), dir.File("key.pem"));
  const ListenOptions tls = withTLS(dir.File("cert.pem"), dir.File("key.pem"), "1.2");
  // 4 << 20 is 4,194,304 bytes. A TLS record carries at most 16,384 bytes of plaintext, so the
  // reply needs at least 256 records and many writes.
  const std::string big(4 << 20, 'p');
  // The handler refers to big, which is declared first and so outlives the server.
  RunningServer s([&big](ResponseWriter& w, Request&) { (void)w.Write(big); }, tls);
  ASSERT_NE(s.port, 0);
  auto res = httpsGet(s.port, "/big");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), big);
}

TEST(Server, HTTPSRequestScopeEndsWhenTheClientGoesAway) {
  TempDir dir;
  writeKeyPair(dir.File("cert.pem"), dir.File("key.pem"));
  const ListenOptions tls = withTLS(dir.File("cert.pem"), dir.File("key.pem"), "1.2");
  // The handler keeps a pointer to the probe, so the probe must be declared before the server and
  // outlive it.
  ScopeProbe probe;
  RunningServer s(probe.handler(), tls);
  ASSERT_NE(s.port, 0);
  {
    asio::io_context ioc;
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_none);
    ssl::stream<tcp::socket> stream(ioc, ctx);
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), s.port});
    stream.handshake(ssl::stream_base::client);
    http::request<http::empty_body> req(http::verb::get, "/render", 11);
    req.set(http::field::host, "localhost");
    http::write(stream, req);
    // Without this wait the client could leave before the handler runs, and the test would not
    // show a running handler's scope ending.
    ASSERT_EQ(probe.started.get_future().wait_for(5s), std::future_status::ready);
  }  // the client closes
  auto ended = probe.ended.get_future();
  // The handler gives up by itself after 10 seconds; the shorter limit here shows that the
  // disconnect ended the scope.
  ASSERT_EQ(ended.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(ended.get(), base::Canceled);
}

// --- start-up ----------------------------------------------------------------

TEST(ListenAndServe, StartUpErrors) {
  TempDir dir;
  writeKeyPair(dir.File("cert.pem"), dir.File("key.pem"));
  // A second, unrelated pair, for the case where the key does not belong to the certificate.
  writeKeyPair(dir.File("other.pem"), dir.File("other-key.pem"));
  asio::io_context ioc;
  // Port 0 picks a free port, and the acceptor holds it to the end of the test, so the first case
  // cannot bind it.
  tcp::acceptor taken(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string taken_addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());

  struct Case {
    std::string addr, cert, key, min_version;
    std::string prefix;  // the error starts with it
  };
  // Cases without a certificate leave the version empty too, since it matters only for TLS.
  // Prefixes stop where the text of the system, the resolver or OpenSSL would begin.
  const Case cases[] = {
      {taken_addr, "", "", "",
       "failed to listen on \"" + taken_addr + "\": listen tcp " + taken_addr + ": bind: "},
      {"127.0.0.1", "", "", "",
       "failed to listen on \"127.0.0.1\": address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "", "", "",
       "failed to listen on \"127.0.0.1:99999\": address 127.0.0.1:99999: invalid port"},
      {"no.such.host.invalid:80", "", "", "", "failed to listen on \"no.such.host.invalid:80\": listen tcp "},
      {"127.0.0.1:0", dir.File("cert.pem"), "", "1.2", "no key file provided, but certificate file provided"},
      {"127.0.0.1:0", dir.File("missing.pem"), dir.File("key.pem"), "1.2",
       "failed to load TLS key pair: open " + dir.File("missing.pem") + ": No such file or directory"},
      {"127.0.0.1:0", dir.File("cert.pem"), dir.File("other-key.pem"), "1.2",
       "failed to load TLS key pair: read private key " + dir.File("other-key.pem") + ": "},
      {"127.0.0.1:0", dir.File("cert.pem"), dir.File("cert.pem"), "1.2", "failed to load TLS key pair: "},
      {"127.0.0.1:0", dir.File("cert.pem"), dir.File("key.pem"), "1.4",
       "invalid minimum TLS version: unknown TLS version: 1.4"},
  };
  for (const auto& c : cases) {
    RunningServer s(serviceHandler(), withTLS(c.cert, c.key, c.min_version, c.addr));
    EXPECT_EQ(s.port, 0) << c.prefix;
    // Does not block when the start failed: the constructor leaves port at 0 only after
    // ListenAndServe has returned.
    auto status = s.Result();
    ASSERT_FALSE(status) << c.prefix;
    EXPECT_TRUE(status.error().Message().starts_with(c.prefix)) << status.error().Message();
  }
}

TEST(ListenAndServe, KeyFileAloneServesPlainHTTP) {
  // The certificate name alone switches TLS on. With it empty, neither the nonexistent key file
  // nor the version "bogus" stops the server from starting.
  RunningServer s(serviceHandler(), withTLS("", "/nonexistent/key.pem", "bogus"));
  ASSERT_NE(s.port, 0);
  Conn c(s.port);
  c.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "OK");
}

}  // namespace
}  // namespace pixtrand::api::testing
