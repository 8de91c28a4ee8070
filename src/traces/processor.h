// The seam between spans and their export.
//
// A SpanProcessor sees every recording span when it starts and when it ends;
// a SpanExporter sends batches of ended, sampled spans somewhere (the OTLP
// exporters, the in-memory exporter of tests). The provider calls its
// processors; processors call their exporter.
//
// Contracts:
//   - OnStart and OnEnd are called from the tasks that start and end spans,
//     concurrently; they must not block for long.
//   - ForceFlush(ctx) returns once everything ended before the call was
//     handed to the exporter, or fails with the scope's error when ctx ends.
//   - Shutdown(ctx) flushes like ForceFlush, then shuts the exporter down; it
//     takes effect once (later calls fail) and spans ending after it are
//     dropped. When ctx ends first, what is still queued is dropped and the
//     scope's error is returned. It keeps no reference to ctx afterwards.
//     If a thread of the processor still runs then (an exporter that does
//     not honour its scope), the error also wraps ErrExporterStillRunning,
//     and the processor must not be destroyed: that would wait for it.
//   - Export and ExportEncoded are never called concurrently on one exporter
//     by the processors of this package; they should honour ctx.
//   - An exporter whose TakesEncodedSpans() is true gets ExportEncoded from
//     the batching processor instead of Export: the spans written as OTLP
//     Span messages on the tasks that end them, so that its own thread only
//     joins bytes instead of reading (and freeing) span data that other
//     processors' caches hold. Other processors call Export.
#pragma once

#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "traces/otlp_wire.h"
#include "traces/span.h"

namespace pixtrand::traces {

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual base::Status Export(const base::Context& ctx,
                              const std::vector<std::shared_ptr<const SpanData>>& batch) = 0;
  virtual base::Status Shutdown(const base::Context& ctx) = 0;

  virtual bool TakesEncodedSpans() const { return false; }
  // Called only when TakesEncodedSpans() is true.
  virtual base::Status ExportEncoded(const base::Context& ctx, const EncodedSpans& batch);
};

// An exporter that sends OTLP/protobuf requests: it implements
// ExportEncoded, and span data given to Export is encoded first.
class OTLPSpanExporter : public SpanExporter {
 public:
  base::Status Export(const base::Context& ctx,
                      const std::vector<std::shared_ptr<const SpanData>>& batch) final;
  bool TakesEncodedSpans() const final { return true; }
};

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void OnStart(const base::Context& parent, Span& span) = 0;
  virtual void OnEnd(std::shared_ptr<const SpanData> span) = 0;
  virtual base::Status ForceFlush(const base::Context& ctx) = 0;
  virtual base::Status Shutdown(const base::Context& ctx) = 0;
};

// The error of a second Shutdown, and of using a processor or exporter after
// it was shut down.
extern const base::Error ErrAlreadyShutdown;

// Wrapped by the error of a Shutdown that ran out of time and left a thread
// of the processor running.
extern const base::Error ErrExporterStillRunning;

}  // namespace pixtrand::traces
