// The server option group and ServerConfig: where the HTTP service listens,
// which access tokens it accepts and how it serves TLS. Carried by the
// `server` and `healthcheck` commands (each with its own instances).
//
// ServerConfig is a plain value built once at start-up and copied to its
// users. AuthTokens are secrets: never log or print them.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "config/command.h"
#include "config/flag.h"
#include "config/tls_version.h"

namespace pixtrand::config {

inline constexpr char kServerAddrFlag[] = "server.addr";
inline constexpr char kServerAuthTokenFlag[] = "server.auth-token";
inline constexpr char kServerCertificateFileFlag[] = "server.certificate-file";
inline constexpr char kServerKeyFileFlag[] = "server.key-file";
inline constexpr char kServerMinTLSVersionFlag[] = "server.min-tls-version";

struct ServerConfig {
  std::string Addr;                     // listen address, host and port (":8081")
  std::vector<std::string> AuthTokens;  // accepted X-Auth-Token values
  std::string CertificateFile;          // TLS certificate path; empty means plain HTTP
  std::string KeyFile;                  // TLS private key path
  TLSVersion MinTLSVersion;             // minimum TLS version of the HTTPS listener

  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

// A fresh list of the five server options, in the order --help lists them. The
// default of server.auth-token is the build setting
// PIXTRAND_DEFAULT_AUTH_TOKEN; it is not shown in the help output.
std::vector<Flag> ServerFlags();

// The record, or "invalid server min-tls-version: %w" around
// "unknown TLS version: %s".
base::Result<ServerConfig> ServerConfigFromCommand(const Command& command);

}  // namespace pixtrand::config
