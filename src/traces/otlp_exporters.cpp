/*
 * Chooses between the HTTP and gRPC exporters by protocol and exposes that choice through a single
 * C entry point.
 */
#include "traces/otlp_exporters.h"

#include "traces/grpc_exporter.h"
#include "traces/http_exporter.h"

namespace pixtrand::traces {

base::Result<std::shared_ptr<SpanExporter>> LinkedOTLPExporter(Protocol protocol,
                                                               const ExporterSettings& settings,
                                                               const Env& env) {
  return protocol == Protocol::kHTTP ? NewHTTPExporter(settings) : NewGRPCExporter(settings, env);
}

}  // namespace pixtrand::traces

// C linkage keeps the name unmangled: LoadOTLPExporterModule looks up this exact string, so both
// must change together.
extern "C" pixtrand::traces::OTLPExporterFactory pixtrand_otlp_exporter_factory_v1() {
  return &pixtrand::traces::LinkedOTLPExporter;
}
