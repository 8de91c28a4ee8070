// OTLP/HTTP span exporter: each export is one POST of a protobuf
// ExportTraceServiceRequest (Content-Type application/x-protobuf, gzip when
// asked) to the configured host, port and path, over HTTP or HTTPS.
//
// Export runs on its caller's thread (the batching processor's worker): the
// exporter's own I/O context is run there for the duration of the call, so
// the exporter starts no thread (the name lookup runs inside the C library,
// host_lookup.h). One connection is kept alive between exports. Each
// attempt, lookup included, is bounded by the settings' timeout and ends at
// once when the export's scope ends (the connection is closed, a lookup is
// left to finish on its own); 429, 502, 503, 504
// and network failures are retried within that scope (export_retry.h);
// failures are logged at most once per interval and returned. Export and
// Shutdown may be called from different threads; Export calls are
// serialised.
#pragma once

#include <memory>

#include "base/error.h"
#include "traces/exporter_settings.h"
#include "traces/processor.h"

namespace pixtrand::traces {

// Fails for a TLS configuration that OpenSSL refuses.
base::Result<std::shared_ptr<SpanExporter>> NewHTTPExporter(const ExporterSettings& settings);

}  // namespace pixtrand::traces
