// TLS settings of the OTLP exporters: the trusted roots and the client
// certificate for mutual TLS, held as PEM text so that both transports (the
// HTTP client over OpenSSL and gRPC) take them alike.
//
// NewTLSConfig builds them from the tracing options' three paths: with a
// trusted-certificate file, the roots are the system's trusted roots plus
// every certificate of the file; with a client certificate and key, the pair
// is loaded and checked. A plain value; the client key is a secret, never
// logged.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "traces/env.h"

namespace pixtrand::traces {

struct TLSConfig {
  std::optional<std::string> root_certificates{};  // PEM; absent: the system's trusted roots
  std::string client_certificate{};                // PEM chain; empty: no client certificate
  std::string client_key{};                        // PEM private key of client_certificate

  friend bool operator==(const TLSConfig&, const TLSConfig&) = default;
};

// No configuration when all three paths are empty. Errors:
//   "failed to read trusted certificate file at %q: %w"
//   "failed to parse any PEM certificates from trusted certificate file at %q"
//   "failed to load client certificate or key from %q and %q: %w"
//   "both client certificate and client key must be set to use mTLS"
// When the system's roots cannot be loaded, a warn line "failed to load
// system cert pool, creating new cert pool" is logged and the file's
// certificates alone are trusted.
base::Result<std::optional<TLSConfig>> NewTLSConfig(const base::Context& ctx,
                                                    const std::string& trusted_certificate,
                                                    const std::string& client_certificate,
                                                    const std::string& client_key,
                                                    const Env& env = ProcessEnv());

// The system's trusted roots as PEM: the file named by SSL_CERT_FILE, else
// OpenSSL's default bundle.
base::Result<std::string> SystemRootCertificates(const Env& env = ProcessEnv());

// The certificates of a PEM text that parse, re-encoded as PEM, and how many
// there are; other blocks (keys, garbage) are skipped.
std::pair<std::string, int> ParsePEMCertificates(std::string_view pem);

// A certificate chain and key that belong together, from PEM texts; the
// error names what is wrong ("private key does not match public key").
base::Status CheckKeyPair(const std::string& certificate_pem, const std::string& key_pem);

// The whole file, or "open <path>: <reason>".
base::Result<std::string> ReadFile(const std::string& path);

}  // namespace pixtrand::traces
