// The tracing option group and TracingConfig: where the service sends its
// trace spans and how (endpoint and protocol, transport security, extra
// headers, compression, request timeout, service name). Carried by the
// `server` command; the record goes to traces::NewTracerProvider.
//
// TracingConfig is a plain value built once at start-up. Header values may
// hold credentials: never log them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "config/command.h"
#include "config/flag.h"

namespace pixtrand::config {

inline constexpr char kTracingEndpointFlag[] = "tracing.endpoint";
inline constexpr char kTracingInsecureFlag[] = "tracing.insecure";
inline constexpr char kTracingHeaderFlag[] = "tracing.header";
inline constexpr char kTracingCompressorFlag[] = "tracing.compressor";
inline constexpr char kTracingTimeoutFlag[] = "tracing.timeout";
inline constexpr char kTracingTrustedCertificateFlag[] = "tracing.trusted-certificate";
inline constexpr char kTracingClientCertificateFlag[] = "tracing.client-certificate";
inline constexpr char kTracingClientKeyFlag[] = "tracing.client-key";
inline constexpr char kTracingServiceNameFlag[] = "tracing.service-name";

struct TracingConfig {
  std::string Endpoint;          // empty: no tracing; grpc://, http:// or https:// pick the protocol
  std::optional<bool> Insecure;  // present only when some source gave tracing.insecure
  std::map<std::string, std::string> Headers;  // extra headers of every export request
  std::string Compressor;                      // "none", "gzip" or empty
  base::Duration Timeout{};                    // per export request; <= 0 keeps the exporter's default
  std::string TrustedCertificate;              // PEM file added to the trusted roots
  std::string ClientCertificate;               // PEM client certificate for mutual TLS
  std::string ClientKey;                       // PEM client key for mutual TLS
  std::string ServiceName;                     // service.name of the trace resource

  friend bool operator==(const TracingConfig&, const TracingConfig&) = default;
};

// A fresh list of the nine tracing options, in their documented order. The
// configuration-file keys of the last four are written with an underscore
// (tracing.trusted_certificate, tracing.client_certificate,
// tracing.client_key, tracing.service_name).
std::vector<Flag> TracingFlags();

// The record, or "invalid tracing header, missing =: %s" for a header item
// without "=" (the option's validation normally catches it first).
base::Result<TracingConfig> TracingConfigFromCommand(const Command& command);

}  // namespace pixtrand::config
