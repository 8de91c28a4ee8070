/*
 * Builds a TLS server context in steps, giving up at the first failure with a message that names
 * the cause. The context is handed out only once certificate and key are loaded and found to
 * match.
 */
#include "api/server/key_pair.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace pixtrand::api {

namespace ssl = boost::asio::ssl;

namespace {

base::Status checkReadable(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Fail("open " + path + ": " + std::strerror(errno));
  return base::Ok();
}

}  // namespace

base::Result<std::shared_ptr<ssl::context>> LoadKeyPair(const std::string& cert_file,
                                                        const std::string& key_file) {
  // Opening both files first reports a missing or unreadable one with the system's own error text,
  // before OpenSSL gets to parse anything.
  if (auto st = checkReadable(cert_file); !st) return base::Fail(st.error());
  if (auto st = checkReadable(key_file); !st) return base::Fail(st.error());
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  // Options accumulate: the native call below adds to these rather than replacing them.
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::single_dh_use);
  // Client-initiated renegotiation only serves to tie up the server.
  SSL_CTX_set_options(ctx->native_handle(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  boost::system::error_code ec;
  ctx->use_certificate_chain_file(cert_file, ec);
  if (ec) return base::Fail("read certificate " + cert_file + ": " + ec.message());
  ctx->use_private_key_file(key_file, ssl::context::pem, ec);
  if (ec) return base::Fail("read private key " + key_file + ": " + ec.message());
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    // The failed check leaves entries in this thread's OpenSSL error queue, where a later TLS call
    // could mistake them for its own.
    ERR_clear_error();
    return base::Fail("private key does not match public key");
  }
  return ctx;
}

}  // namespace pixtrand::api
