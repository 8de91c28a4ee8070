// The OTLP exporters of this program, behind one factory function.
//
// They need gRPC and protobuf, whose libraries cost a process several
// megabytes and milliseconds at every start, tracing on or not (the program
// also starts itself for the browser sandbox). So the program carries them
// in a module of their own, pixtrand-otlp.so beside the executable, which
// NewTracerProvider loads only when an endpoint is configured
// (LoadOTLPExporterModule in otlp_provider.h). The module takes the base and
// tracing-core symbols from the executable, which exports them. Tests and
// benchmarks link the same code directly and pass LinkedOTLPExporter.
#pragma once

#include <memory>

#include "base/error.h"
#include "traces/env.h"
#include "traces/exporter_settings.h"
#include "traces/processor.h"

namespace pixtrand::traces {

using OTLPExporterFactory = base::Result<std::shared_ptr<SpanExporter>> (*)(Protocol protocol,
                                                                            const ExporterSettings& settings,
                                                                            const Env& env);

// The HTTP or gRPC exporter with these settings.
base::Result<std::shared_ptr<SpanExporter>> LinkedOTLPExporter(Protocol protocol,
                                                               const ExporterSettings& settings,
                                                               const Env& env);

}  // namespace pixtrand::traces

// The module's entry: the factory above. Versioned by name, so a module of
// another build with another contract is refused at loading.
extern "C" pixtrand::traces::OTLPExporterFactory pixtrand_otlp_exporter_factory_v1();
