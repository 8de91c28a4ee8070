// OTLP/gRPC span exporter: each export is one unary TraceService/Export
// call on a gRPC channel to the target, without TLS, with TLS over the
// system's roots, or with the TLS configuration (mutual TLS with a client
// certificate); headers go as metadata, gzip as the call's compression.
//
// The channel connects lazily and reconnects by itself; gRPC runs its own
// threads for it, which exist only while the exporter does. Each attempt is
// bounded by the settings' timeout and cancelled at once when the export's
// scope ends; UNAVAILABLE, RESOURCE_EXHAUSTED and the other passing codes are
// retried within that scope; failures are logged at most once per interval
// and returned. Thread-safe.
#pragma once

#include <memory>

#include "base/error.h"
#include "traces/exporter_settings.h"
#include "traces/processor.h"

namespace pixtrand::traces {

base::Result<std::shared_ptr<SpanExporter>> NewGRPCExporter(const ExporterSettings& settings,
                                                            const Env& env = ProcessEnv());

}  // namespace pixtrand::traces
