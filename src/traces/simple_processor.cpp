/*
 * Hands each sampled span to the exporter on the thread that calls OnEnd, under a mutex that makes
 * exports and shutdown take turns. Shutdown sets a flag under the same mutex, so no later span
 * reaches the exporter. OTLP exporters encode span data and pass it on through ExportEncoded,
 * which fails in the base exporter.
 */
#include "traces/simple_processor.h"

namespace pixtrand::traces {

const base::Error ErrAlreadyShutdown = base::Error::New("span processor or exporter already shut down");
const base::Error ErrExporterStillRunning = base::Error::New("the span exporter is still running");

base::Status SpanExporter::ExportEncoded(const base::Context&, const EncodedSpans&) {
  return base::Fail("this span exporter takes span data, not encoded spans");
}

base::Status OTLPSpanExporter::Export(const base::Context& ctx,
                                      const std::vector<std::shared_ptr<const SpanData>>& batch) {
  return ExportEncoded(ctx, EncodeSpans(batch));
}

SimpleSpanProcessor::SimpleSpanProcessor(std::shared_ptr<SpanExporter> exporter)
    : exporter_(std::move(exporter)) {}

void SimpleSpanProcessor::OnEnd(std::shared_ptr<const SpanData> span) {
  // Tested before locking, so an unsampled span never waits for a running export.
  if (!span->context.IsSampled()) return;
  std::lock_guard lock(mu_);
  if (shutdown_) return;
  (void)exporter_->Export(base::Context::Background(), {std::move(span)});
}

base::Status SimpleSpanProcessor::ForceFlush(const base::Context& ctx) {
  if (ctx.Done()) return base::Fail(base::Error::Wrap("failed to flush spans", ctx.Err()));
  return base::Ok();  // nothing is ever queued
}

base::Status SimpleSpanProcessor::Shutdown(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (shutdown_) return base::Fail(ErrAlreadyShutdown);
  // Set before the exporter's own shutdown, so a failed one is not retried: the next call gets
  // ErrAlreadyShutdown.
  shutdown_ = true;
  return exporter_->Shutdown(ctx);
}

}  // namespace pixtrand::traces
