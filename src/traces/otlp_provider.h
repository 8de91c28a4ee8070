// NewTracerProvider: the service's trace provider from the tracing options:
// one batching span processor in front of one OTLP exporter (gRPC, or HTTP
// for http:// and https:// endpoints), the resource that names the service,
// and the parent-based sampler (standard sampler variables honoured).
//
// Without an endpoint there is no provider: one info line, no exporter, no
// thread, and every tracer of the program stays a no-op. Otherwise the
// provider (and its exporter thread) lives until the caller shuts it down
// and drops it; InstalledTracerProvider (install.h) does that for the
// `server` command.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "traces/env.h"
#include "traces/otlp_exporters.h"
#include "traces/provider.h"

namespace pixtrand::traces {

// The provider, or null for an empty endpoint. Errors:
//   "failed to read trusted certificate file at %q: %w"
//   "failed to parse any PEM certificates from trusted certificate file at %q"
//   "failed to load client certificate or key from %q and %q: %w"
//   "both client certificate and client key must be set to use mTLS"
//   "failed to create HTTP trace exporter: %w"
//   "failed to create gRPC trace exporter: %w"
//   "failed to create resource for tracer: %w"
// env supplies the standard OpenTelemetry variables (tests pass their own);
// exporters makes the exporter, by default the module's
// (LoadOTLPExporterModule), whose loading failure is an exporter error.
base::Result<std::shared_ptr<TracerProvider>> NewTracerProvider(
    const base::Context& ctx, const std::string& endpoint, std::optional<bool> insecure,
    const std::map<std::string, std::string>& headers, const std::string& compressor, base::Duration timeout,
    const std::string& trusted_certificate, const std::string& client_certificate,
    const std::string& client_key, const std::string& service_name, const Env& env = ProcessEnv(),
    OTLPExporterFactory exporters = nullptr);

// The factory of pixtrand-otlp.so in the executable's directory, loaded on
// the first call and kept for the life of the process; "failed to load the
// OTLP exporter module %s: %s" when it cannot be loaded.
base::Result<OTLPExporterFactory> LoadOTLPExporterModule();

}  // namespace pixtrand::traces
