// SimpleSpanProcessor: exports each sampled span synchronously as it ends,
// one export at a time. For tests and debugging; production uses the
// batching processor. Thread-safe.
#pragma once

#include <memory>
#include <mutex>

#include "traces/processor.h"

namespace pixtrand::traces {

class SimpleSpanProcessor final : public SpanProcessor {
 public:
  explicit SimpleSpanProcessor(std::shared_ptr<SpanExporter> exporter);

  void OnStart(const base::Context&, Span&) override {}
  // Exports at once (with a background scope); export failures are dropped.
  void OnEnd(std::shared_ptr<const SpanData> span) override;
  base::Status ForceFlush(const base::Context& ctx) override;
  base::Status Shutdown(const base::Context& ctx) override;

 private:
  std::shared_ptr<SpanExporter> exporter_;
  std::mutex mu_;  // serialises exports and shut-down
  bool shutdown_ = false;
};

}  // namespace pixtrand::traces
