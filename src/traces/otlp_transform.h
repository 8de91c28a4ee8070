// The OTLP form of a batch of ended spans: one ExportTraceServiceRequest,
// the spans grouped by resource and then by instrumentation scope, in the
// order they first appear in the batch. Used by both OTLP exporters; pure.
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
