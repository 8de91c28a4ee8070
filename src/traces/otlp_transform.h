// The OTLP form of a batch of ended spans as protobuf messages: one
// ExportTraceServiceRequest, the spans grouped by resource and then by
// instrumentation scope, in the order they first appear in the batch. The
// exporters send bytes written straight from the spans (otlp_wire.h); tests
// and benchmarks hold those bytes against this form. Pure.
#pragma once

#include <memory>
#include <vector>

#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "traces/span.h"

namespace pixtrand::traces {

using OTLPRequest = opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;

// Fills req (normally empty, possibly on an arena) with the batch.
void ToOTLP(const std::vector<std::shared_ptr<const SpanData>>& batch, OTLPRequest& req);

}  // namespace pixtrand::traces
