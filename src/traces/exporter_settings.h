// Settings of the OTLP exporters and where they come from.
//
// ExporterOptionsFromEndpoint turns the tracing options into what the
// program passes to an exporter: the protocol chosen by the endpoint's
// scheme (http:// and https:// for OTLP/HTTP, grpc:// or none for
// OTLP/gRPC), the address, the URL path, whether to go without TLS, and the
// rest as given. Resolve*Settings then fills what the program left unset
// from the standard OpenTelemetry exporter variables (OTEL_EXPORTER_OTLP_*,
// the TRACES_ variant before the general one), then the defaults, and checks
// the result: every setting the program passes overrides the environment.
// Plain values and pure functions (apart from reading certificate files
// that the environment names); thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "traces/env.h"
#include "traces/tls_config.h"

namespace pixtrand::traces {

enum class Protocol { kGRPC, kHTTP };

inline constexpr std::string_view kDefaultHTTPPath = "/v1/traces";
inline constexpr base::Duration kDefaultExportTimeout = std::chrono::seconds(10);

// What the program passes; an absent field is not passed.
struct ExporterOptions {
  std::optional<std::string> endpoint{};         // HTTP: host and port; gRPC: the target
  std::optional<std::string> url_path{};         // HTTP only
  std::optional<bool> insecure{};                // true: plain HTTP / gRPC without TLS
  std::map<std::string, std::string> headers{};  // passed when not empty
  std::optional<std::string> compression{};      // "gzip"
  std::optional<base::Duration> timeout{};
  std::optional<TLSConfig> tls{};

  friend bool operator==(const ExporterOptions&, const ExporterOptions&) = default;
};

struct ExporterPlan {
  Protocol protocol = Protocol::kGRPC;
  ExporterOptions options{};
  friend bool operator==(const ExporterPlan&, const ExporterPlan&) = default;
};

// The protocol and options for the tracing options (endpoint not empty).
ExporterPlan ExporterOptionsFromEndpoint(const std::string& endpoint, std::optional<bool> insecure,
                                         const std::map<std::string, std::string>& headers,
                                         const std::string& compressor, base::Duration timeout,
                                         std::optional<TLSConfig> tls);

// The final settings of one exporter.
struct ExporterSettings {
  std::string host{};      // HTTP: host name or address (IPv6 without brackets)
  std::string port{};      // HTTP: decimal port
  std::string target{};    // gRPC: the target; HTTP: host and port as written
  std::string url_path{};  // HTTP
  bool insecure = false;
  std::map<std::string, std::string> headers{};  // HTTP: names as given; gRPC: lower-case keys
  bool gzip = false;
  base::Duration timeout = kDefaultExportTimeout;
  std::optional<TLSConfig> tls{};  // absent: the system's roots, no client certificate
};

// Errors name the bad setting: an endpoint without a host, credentials in
// the endpoint, a URL path that is not a path, a header that cannot be sent,
// an unreadable certificate file named by the environment.
base::Result<ExporterSettings> ResolveHTTPSettings(const ExporterOptions& options, const Env& env);
base::Result<ExporterSettings> ResolveGRPCSettings(const ExporterOptions& options, const Env& env);

// The endpoint for a log line: any user information replaced by "REDACTED".
std::string RedactEndpoint(const std::string& endpoint);

}  // namespace pixtrand::traces
