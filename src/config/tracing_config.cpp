/*
 * Declares the tracing options and turns their resolved values into a TracingConfig. TracingFlags
 * attaches a validator to the endpoint, header and compressor options; each one passes the value
 * or fails with a message that quotes the offending text. TracingConfigFromCommand then reads the
 * values from a command and splits the header items into a map. The test for a missing "=" is
 * shared by the header validator and the converter, so both report the same item in the same
 * words.
 */
#include "config/tracing_config.h"

#include <chrono>

namespace pixtrand::config {
namespace {

base::Status validateEndpoint(const FlagValue& v) {
  const auto& endpoint = std::get<std::string>(v);
  const auto sep = endpoint.find("://");
  // Without a separator there is no scheme to judge, so "collector:4317" and the empty default
  // both pass.
  if (sep == std::string::npos) return base::Ok();
  const std::string scheme = endpoint.substr(0, sep);
  if (scheme == "grpc" || scheme == "http" || scheme == "https") return base::Ok();
  return base::Fail("unknown protocol scheme in tracing endpoint: " + scheme);
}

// Returns a pointer into items, valid only while that vector lives and is unchanged, or null when
// every item has an "=". The position of the "=" does not matter here, so "y=" passes.
const std::string* firstHeaderWithoutEquals(const std::vector<std::string>& items) {
  for (const auto& item : items) {
    if (item.find('=') == std::string::npos) return &item;
  }
  return nullptr;
}

base::Status validateHeaders(const FlagValue& v) {
  if (const auto* bad = firstHeaderWithoutEquals(std::get<std::vector<std::string>>(v))) {
    return base::Fail("invalid tracing header, missing =: " + *bad);
  }
  return base::Ok();
}

// The match is exact, so "GZIP" fails. Empty is accepted beside "none" because a source may set
// the option to an empty text.
base::Status validateCompressor(const FlagValue& v) {
  const auto& compressor = std::get<std::string>(v);
  if (compressor.empty() || compressor == "none" || compressor == "gzip") return base::Ok();
  return base::Fail("invalid tracing compressor: " + compressor);
}

}  // namespace

// Each default_value is written with the C++ type that goes with its FlagType, such as
// std::string("none") for kString and base::Duration(10s) for kDuration; keep the two in step when
// adding an option. The order of the entries matters as well, since the test compares them by
// index.
std::vector<Flag> TracingFlags() {
  using namespace std::chrono_literals;
  return {
      Flag{
          .name = kTracingEndpointFlag,
          .sources = FromConfig(kTracingEndpointFlag, {"TRACING_ENDPOINT"}),
          .type = FlagType::kString,
          .default_value = std::string(),
          .help = "The tracing endpoint to send spans to. Use grpc://, http://, or https:// to specify the "
                  "protocol (grpc:// is implied).",
          .validate = validateEndpoint,
      },
      Flag{
          .name = kTracingInsecureFlag,
          .sources = FromConfig(kTracingInsecureFlag, {"TRACING_INSECURE"}),
          .type = FlagType::kBool,
          .default_value = false,
          .help = "Whether to skip TLS verification when connecting. If set, the scheme in the endpoint is "
                  "overridden to be insecure.",
      },
      Flag{
          .name = kTracingHeaderFlag,
          .aliases = {"tracing.headers"},
          .sources = FromConfig(kTracingHeaderFlag, {"TRACING_HEADER"}),
          .type = FlagType::kStringList,
          .default_value = std::vector<std::string>{},
          .help = "A header to add to requests to the tracing endpoint. Syntax is `${key}=${value}`. May be "
                  "repeated. This is useful for things like authentication.",
          .validate = validateHeaders,
          // Header values are often credentials.
          .sensitive = true,
      },
      Flag{
          .name = kTracingCompressorFlag,
          .sources = FromConfig(kTracingCompressorFlag, {"TRACING_COMPRESSOR"}),
          .type = FlagType::kString,
          .default_value = std::string("none"),
          .help = "The compression algorithm to use when sending traces. (enum: none, gzip)",
          .validate = validateCompressor,
      },
      Flag{
          .name = kTracingTimeoutFlag,
          .sources = FromConfig(kTracingTimeoutFlag, {"TRACING_TIMEOUT"}),
          .type = FlagType::kDuration,
          .default_value = base::Duration(10s),
          .help = "The timeout for requests to the tracing endpoint.",
      },
      Flag{
          .name = kTracingTrustedCertificateFlag,
          .sources = FromConfig("tracing.trusted_certificate", {"TRACING_TRUSTED_CERTIFICATE"}),
          .type = FlagType::kString,
          .default_value = std::string(),
          .help =
              "A path to a PEM-encoded certificate to use as a trusted root when connecting to the tracing "
              "endpoint over gRPC or HTTPS.",
      },
      Flag{
          .name = kTracingClientCertificateFlag,
          .sources = FromConfig("tracing.client_certificate", {"TRACING_CLIENT_CERTIFICATE"}),
          .type = FlagType::kString,
          .default_value = std::string(),
          .help = "A path to a PEM-encoded client certificate to use for mTLS when connecting to the tracing "
                  "endpoint over gRPC or HTTPS.",
      },
      Flag{
          .name = kTracingClientKeyFlag,
          .sources = FromConfig("tracing.client_key", {"TRACING_CLIENT_KEY"}),
          .type = FlagType::kString,
          .default_value = std::string(),
          .help =
              "A path to a PEM-encoded client key to use for mTLS when connecting to the tracing endpoint "
              "over gRPC or HTTPS.",
      },
      Flag{
          .name = kTracingServiceNameFlag,
          .sources = FromConfig("tracing.service_name", {"TRACING_SERVICE_NAME"}),
          .type = FlagType::kString,
          .default_value = std::string("pixtrand"),
          .help = "The service name to use in traces.",
      },
  };
}

base::Result<TracingConfig> TracingConfigFromCommand(const Command& command) {
  TracingConfig cfg;
  // Keep the list in a named variable: the pointer found below refers to one of its strings.
  const auto items = command.StringList(kTracingHeaderFlag);
  // This check must come before the split. With no "=", find gives npos and npos + 1 wraps to 0,
  // so "bad" would become a header "bad" with the value "bad". It also runs before the other
  // options are read, which lets a command that declares only the header option reach this error.
  if (const auto* bad = firstHeaderWithoutEquals(items)) {
    return base::Fail("invalid tracing header, missing =: " + *bad);
  }
  for (const auto& item : items) {
    const auto eq = item.find('=');
    // The first "=" ends the key, so "x=1=2" gives x the value "1=2", and "y=" gives y an empty
    // value. A later item replaces an earlier one with the same key: "a=b=c" followed by "a=d"
    // leaves a as "d".
    cfg.Headers.insert_or_assign(item.substr(0, eq), item.substr(eq + 1));
  }
  // Insecure stays empty unless a source set the option, so a reader of the record can tell an
  // explicit false from the default false.
  if (command.IsSet(kTracingInsecureFlag)) cfg.Insecure = command.Bool(kTracingInsecureFlag);
  cfg.Endpoint = command.String(kTracingEndpointFlag);
  cfg.Compressor = command.String(kTracingCompressorFlag);
  cfg.Timeout = command.Duration(kTracingTimeoutFlag);
  cfg.TrustedCertificate = command.String(kTracingTrustedCertificateFlag);
  cfg.ClientCertificate = command.String(kTracingClientCertificateFlag);
  cfg.ClientKey = command.String(kTracingClientKeyFlag);
  cfg.ServiceName = command.String(kTracingServiceNameFlag);
  return cfg;
}

}  // namespace pixtrand::config
