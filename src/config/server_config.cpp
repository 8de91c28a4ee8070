/*
 * Declares the server options and builds a ServerConfig from a resolved command. The build stops
 * if no default token is defined, because the token option's default is compiled in. The minimum
 * TLS version is checked during conversion rather than by a validator in the table, so
 * ServerConfigFromCommand can fail on a value that the option itself let through.
 */
#include "config/server_config.h"

#ifndef PIXTRAND_DEFAULT_AUTH_TOKEN
#error "PIXTRAND_DEFAULT_AUTH_TOKEN must be defined by the build (CMake cache variable of the same name)"
#endif

namespace pixtrand::config {

std::vector<Flag> ServerFlags() {
  std::string versions;
  // Builds "1.0, 1.1, 1.2, 1.3" from kTLSVersions, so the help text follows the list of versions.
  for (const auto v : kTLSVersions) versions += (versions.empty() ? "" : ", ") + std::string(v);
  // The token option is marked sensitive, which keeps its default out of the help output; that
  // mark must stay if the entry is edited. Aliases are extra spellings of one option, and the
  // config file key is the main name.
  return {
      Flag{
          .name = kServerAddrFlag,
          .sources = FromConfig(kServerAddrFlag, {"SERVER_ADDR"}),
          .type = FlagType::kString,
          .default_value = std::string(":8081"),
          .help = "The address to listen on for HTTP requests.",
      },
      Flag{
          .name = kServerAuthTokenFlag,
          .aliases = {"server.auth-tokens", "server.token", "server.tokens"},
          .sources = FromConfig(kServerAuthTokenFlag, {"AUTH_TOKEN"}),
          .type = FlagType::kStringList,
          .default_value = std::vector<std::string>{PIXTRAND_DEFAULT_AUTH_TOKEN},
          .help = "The X-Auth-Token header value that must be sent to the service to permit requests. May be "
                  "repeated.",
          .sensitive = true,
      },
      Flag{
          .name = kServerCertificateFileFlag,
          .aliases = {"server.certificate", "server.cert-file", "server.cert"},
          .sources = FromConfig(kServerCertificateFileFlag, {"SERVER_CERTIFICATE_FILE"}),
          .type = FlagType::kString,
          .default_value = std::string(),
          .help = "A path to a TLS certificate file to use for HTTPS. If not set, HTTP is used.",
      },
      Flag{
          .name = kServerKeyFileFlag,
          .aliases = {"server.key"},
          .sources = FromConfig(kServerKeyFileFlag, {"SERVER_KEY_FILE"}),
          .type = FlagType::kString,
          .default_value = std::string(),
          .help = "A path to a TLS key file to use for HTTPS.",
      },
      Flag{
          .name = kServerMinTLSVersionFlag,
          .sources = FromConfig(kServerMinTLSVersionFlag, {"SERVER_MIN_TLS_VERSION"}),
          .type = FlagType::kString,
          .default_value = std::string("1.2"),
          .help = "The minimum TLS version to accept for HTTPS connections. (enum: " + versions + ")",
      },
  };
}

base::Result<ServerConfig> ServerConfigFromCommand(const Command& command) {
  TLSVersion min_version(command.String(kServerMinTLSVersionFlag));
  // The numeric constant is used only as a check and then dropped; the record keeps the version as
  // text. For "1.4" the caller gets "invalid server min-tls-version: unknown TLS version: 1.4".
  if (auto constant = min_version.ToTLSConstant(); !constant) {
    return base::Fail(base::Error::Wrap("invalid server min-tls-version", constant.error()));
  }
  // min_version is moved out here, so it must not be read after this point. The certificate and
  // key paths are copied as text, without opening the files.
  return ServerConfig{
      .Addr = command.String(kServerAddrFlag),
      .AuthTokens = command.StringList(kServerAuthTokenFlag),
      .CertificateFile = command.String(kServerCertificateFileFlag),
      .KeyFile = command.String(kServerKeyFileFlag),
      .MinTLSVersion = std::move(min_version),
  };
}

}  // namespace pixtrand::config
