/*
 * Turns certificate and key files into PEM text that has been checked with OpenSSL. NewTLSConfig
 * reads the files, joins the system's roots with the certificates that ParsePEMCertificates
 * accepts, and lets CheckKeyPair test the client pair before storing it. OpenSSL keeps its errors
 * in a queue per thread, so the helpers empty it after a failure to keep old errors out of later
 * messages. The small deleter types let unique_ptr free OpenSSL objects on every return path.
 */
#include "traces/tls_config.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/log.h"
#include "base/text.h"

namespace pixtrand::traces {
namespace {

struct bioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct x509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct ctxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct keyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::string openSSLError(std::string_view fallback) {
  // The newest error is read before the queue is cleared; the fallback serves when OpenSSL queued
  // nothing.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  // An empty file is not an error: copying nothing sets the fail bit on out, not the bad bit on
  // in, and the result is an empty string.
  if (in.bad()) return base::Fail("read " + path + ": " + std::strerror(errno));
  return out.str();
}

std::pair<std::string, int> ParsePEMCertificates(std::string_view pem) {
  std::unique_ptr<BIO, bioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::string out;
  int count = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Allocates name, header and data anew for each block, so all three are freed in every round,
    // before any continue.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    // A PEM header is present on encrypted blocks, for example, so only plain CERTIFICATE blocks
    // are decoded.
    const bool is_cert = std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0';
    // d2i_X509 moves the pointer it is given past the parsed bytes; the copy keeps data at the
    // start of the buffer, as OPENSSL_free needs.
    const unsigned char* p = data;
    std::unique_ptr<X509, x509Free> cert(is_cert ? d2i_X509(nullptr, &p, len) : nullptr);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!cert) continue;
    std::unique_ptr<BIO, bioFree> mem(BIO_new(BIO_s_mem()));
    if (PEM_write_bio_X509(mem.get(), cert.get()) != 1) continue;
    char* buf = nullptr;
    // buf points into memory that mem owns, so the text is appended before mem goes out of scope.
    const long n = BIO_get_mem_data(mem.get(), &buf);
    out.append(buf, static_cast<size_t>(n));
    ++count;
  }
  ERR_clear_error();  // the end of the text reads as an error
  return {std::move(out), count};
}

base::Status CheckKeyPair(const std::string& certificate_pem, const std::string& key_pem) {
  // The context never opens a connection; it only serves to compare the certificate with the key.
  std::unique_ptr<SSL_CTX, ctxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return base::Fail(openSSLError("cannot create a TLS context"));
  std::unique_ptr<BIO, bioFree> cert_bio(
      BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())));
  // Reads just the first certificate of the text, so in a chain the one that belongs to the key
  // must come first.
  std::unique_ptr<X509, x509Free> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return base::Fail("no certificate found: " + openSSLError("no PEM certificate"));
  std::unique_ptr<BIO, bioFree> key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  std::unique_ptr<EVP_PKEY, keyFree> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key) return base::Fail("no private key found: " + openSSLError("no PEM private key"));
  // The certificate is set first so that the key has something to be compared with. The context
  // takes its own references, and the unique_ptrs still release theirs.
  if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
    ERR_clear_error();
    return base::Fail("private key does not match public key");
  }
  return base::Ok();
}

base::Result<std::string> SystemRootCertificates(const Env& env) {
  // SSL_CERT_FILE replaces the default path outright: if its file cannot be opened, that is the
  // result, with no second try at the default.
  const std::string path = env.Lookup("SSL_CERT_FILE").value_or(X509_get_default_cert_file());
  auto pem = ReadFile(path);
  if (!pem) return base::Fail(pem.error());
  return pem;
}

base::Result<std::optional<TLSConfig>> NewTLSConfig(const base::Context& ctx,
                                                    const std::string& trusted_certificate,
                                                    const std::string& client_certificate,
                                                    const std::string& client_key, const Env& env) {
  // No path means no configuration at all, which callers can tell apart from a TLSConfig with
  // empty fields.
  if (trusted_certificate.empty() && client_certificate.empty() && client_key.empty()) return std::nullopt;
  TLSConfig cfg;
  if (!trusted_certificate.empty()) {
    std::string roots;
    // Failure here is not fatal: roots stays empty and the trusted file's certificates stand
    // alone.
    if (auto system = SystemRootCertificates(env); system) {
      roots = std::move(*system);
      // Without the line break the last END line and the first BEGIN line of the added
      // certificates would run together and spoil both blocks.
      if (!roots.empty() && roots.back() != '\n') roots.push_back('\n');
    } else {
      base::log::Default().Warn(ctx, "failed to load system cert pool, creating new cert pool",
                                {{"error", system.error().Message()}});
    }
    auto file = ReadFile(trusted_certificate);
    if (!file) {
      return base::Fail(base::Error::Wrap(
          "failed to read trusted certificate file at " + base::Quote(trusted_certificate), file.error()));
    }
    auto [certs, count] = ParsePEMCertificates(*file);
    // One readable certificate is enough; a file that holds only a key, say, gives a count of 0
    // and fails.
    if (count == 0) {
      return base::Fail("failed to parse any PEM certificates from trusted certificate file at " +
                        base::Quote(trusted_certificate));
    }
    // Set only in this branch. With just a client pair it stays absent, which stands for the
    // system's roots.
    cfg.root_certificates = roots + certs;
  }
  if (!client_certificate.empty() && !client_key.empty()) {
    auto fail = [&](const base::Error& cause) {
      return base::Fail(base::Error::Wrap("failed to load client certificate or key from " +
                                              base::Quote(client_certificate) + " and " +
                                              base::Quote(client_key),
                                          cause));
    };
    auto cert = ReadFile(client_certificate);
    if (!cert) return fail(cert.error());
    auto key = ReadFile(client_key);
    if (!key) return fail(key.error());
    // Must come before the moves below, which empty cert and key.
    if (auto st = CheckKeyPair(*cert, *key); !st) return fail(st.error());
    cfg.client_certificate = std::move(*cert);
    cfg.client_key = std::move(*key);
  } else if (!client_certificate.empty() || !client_key.empty()) {
    // Reached when exactly one of the two paths is set. A problem with the trusted certificate is
    // reported ahead of this one.
    return base::Fail("both client certificate and client key must be set to use mTLS");
  }
  return cfg;
}

}  // namespace pixtrand::traces
