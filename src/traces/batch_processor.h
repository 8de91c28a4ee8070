// BatchSpanProcessor: queues ended, sampled spans and exports them in batches
// from a thread of its own.
//
// The queue is bounded (max_queue_size); a span that finds it full is dropped
// and counted (Dropped), so ending a span never blocks on export, whatever
// the exporter does. The worker reports such drops in one warn line at most
// once per drop_log_interval (and once more when it stops), with the count
// since its last report. The worker
// exports when max_export_batch_size spans are waiting, when schedule_delay
// has passed since its last export, or when a flush asks for it; each export
// gets at most export_timeout. Shutdown(ctx) exports everything still queued
// and shuts the exporter down; if ctx ends first (say, after a termination
// signal), the export in progress is cancelled, the rest is dropped, and the
// scope's error is returned once the worker has stopped. An exporter that
// does not honour its cancelled scope may keep the worker past stop_grace:
// then the error also wraps ErrExporterStillRunning, and the owner must not
// destroy the processor (it would wait for the worker) nor tear down what
// the exporter uses. Shutdown keeps no reference to ctx or its values (ctx
// may well carry the provider that owns this processor). The worker thread
// is owned by the processor and joined by its destructor (which abandons
// what is queued if Shutdown was never called).
//
// The queue is a deque of batches under the processor's lock rather than a
// base::Channel because the worker needs timed batching and flush
// accounting (which spans were handed over before a flush began); ending
// tasks add to its last batch, the worker takes its first. For an exporter
// that takes encoded spans, the ending task writes the span's OTLP message
// (before it takes the lock, into a buffer of its thread that keeps at most
// 64 KiB between spans) and the batch holds bytes, not span data: the worker
// then neither reads nor frees what other processors wrote. The storage of
// the last exported batch is kept for the next one (at most 1 MiB of it).
// All methods are thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/duration.h"
#include "traces/env.h"
#include "traces/processor.h"

namespace pixtrand::traces {

struct BatchOptions {
  size_t max_queue_size = 2048;
  base::Duration schedule_delay = std::chrono::seconds(5);
  base::Duration export_timeout = std::chrono::seconds(30);
  size_t max_export_batch_size = 512;
  base::Duration drop_log_interval = std::chrono::seconds(10);
  // How long a cut-short Shutdown waits for the worker to stop.
  base::Duration stop_grace = std::chrono::milliseconds(500);
};

// The defaults, changed by the standard variables OTEL_BSP_SCHEDULE_DELAY and
// OTEL_BSP_EXPORT_TIMEOUT (milliseconds), OTEL_BSP_MAX_QUEUE_SIZE and
// OTEL_BSP_MAX_EXPORT_BATCH_SIZE. A value that is not a non-negative integer
// (or a zero size) is logged at warn level and the default kept.
BatchOptions BatchOptionsFromEnv(const Env& env);

class BatchSpanProcessor final : public SpanProcessor {
 public:
  explicit BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions opts = {});
  ~BatchSpanProcessor() override;
  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  void OnStart(const base::Context&, Span&) override {}
  void OnEnd(std::shared_ptr<const SpanData> span) override;
  // "failed to flush spans: %w" when ctx ends first.
  base::Status ForceFlush(const base::Context& ctx) override;
  // "failed to shut down span processor: %w" when ctx ends first (wrapping
  // ErrExporterStillRunning too when the worker did not stop within
  // stop_grace); otherwise the exporter's shut-down result.
  base::Status Shutdown(const base::Context& ctx) override;

  // Spans dropped because the queue was full or shut-down was cut short.
  uint64_t Dropped() const;

 private:
  void run();
  void abandonLocked();
  // Logs the spans dropped for a full queue since the last report, if the
  // interval has passed (or force). Called by the worker without the lock.
  void reportDrops(bool force);

  // At most max_export_batch_size spans, exported together.
  struct Batch {
    std::vector<std::shared_ptr<const SpanData>> data;  // for exporters of span data
    EncodedSpans encoded;                               // for exporters of encoded spans
    size_t size() const { return data.size() + encoded.size(); }
  };
  // Queues one span (its message when encoded_) unless stopping or full.
  void enqueue(std::shared_ptr<const SpanData>&& span, std::string_view message);

  const std::shared_ptr<SpanExporter> exporter_;
  const bool encoded_;  // the exporter takes encoded spans
  const BatchOptions opts_;
  const base::CancelScope export_scope_;  // cancelled to cut exports short

  mutable std::mutex mu_;
  std::condition_variable_any work_cv_;  // wakes the worker
  std::condition_variable_any done_cv_;  // wakes flush and shut-down waiters
  std::deque<Batch> queue_;
  size_t queued_ = 0;           // spans in queue_
  std::optional<Batch> spare_;  // an exported batch's storage, for the next
  uint64_t enqueued_ = 0;       // spans accepted into the queue, ever
  uint64_t handled_ = 0;        // of those, exported or dropped
  uint64_t flush_target_ = 0;   // export up to this count without delay
  uint64_t dropped_ = 0;
  uint64_t full_queue_drops_ = 0;  // the part of dropped_ refused by a full queue

  // The worker's own: the drop count of its last report, and when.
  uint64_t reported_drops_ = 0;
  base::TimePoint last_drop_report_{};
  bool shutdown_called_ = false;
  bool stopping_ = false;  // drain, then shut the exporter down
  bool abandon_ = false;   // drop what is queued, then shut the exporter down
  bool finished_ = false;  // the worker has shut the exporter down
  // The scope the worker shuts the exporter down under: it ends with the
  // Shutdown caller's scope (through the link) but holds none of its values.
  std::unique_ptr<base::DoneCallback> shutdown_link_;
  base::Context shutdown_ctx_;
  base::Status shutdown_result_;

  std::jthread worker_;  // last: starts once everything above exists
};

}  // namespace pixtrand::traces
