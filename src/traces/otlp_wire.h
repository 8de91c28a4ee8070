// The OTLP/protobuf bytes of a batch of ended spans, written straight from
// the span data: the same bytes as ToOTLP followed by protobuf's
// serialisation (same grouping by resource and scope, fields in field-number
// order, proto3 defaults left out), without building messages first. The
// OTLP/HTTP exporter sends them as its request body; on the exporter's thread
// this is several times cheaper than the message route. Pure; thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "traces/span.h"

namespace pixtrand::traces {

// An ExportTraceServiceRequest holding the batch.
std::string EncodeOTLP(const std::vector<std::shared_ptr<const SpanData>>& batch);

}  // namespace pixtrand::traces
