/*
 * Collects exported spans in one vector behind a mutex that every method takes, so tests can read
 * while another thread exports. Shutdown only bars further exports; what was collected stays
 * readable.
 */
#include "traces/in_memory_exporter.h"

namespace pixtrand::traces {

base::Status InMemoryExporter::Export(const base::Context&,
                                      const std::vector<std::shared_ptr<const SpanData>>& batch) {
  std::lock_guard lock(mu_);
  if (shutdown_) return base::Fail(ErrAlreadyShutdown);
  spans_.insert(spans_.end(), batch.begin(), batch.end());
  ++batches_;
  return base::Ok();
}

base::Status InMemoryExporter::Shutdown(const base::Context&) {
  std::lock_guard lock(mu_);
  shutdown_ = true;
  return base::Ok();
}

// Copies the list under the lock, so later exports do not change it; the spans themselves are
// shared.
std::vector<std::shared_ptr<const SpanData>> InMemoryExporter::Spans() const {
  std::lock_guard lock(mu_);
  return spans_;
}

size_t InMemoryExporter::Batches() const {
  std::lock_guard lock(mu_);
  return batches_;
}

bool InMemoryExporter::IsShutdown() const {
  std::lock_guard lock(mu_);
  return shutdown_;
}

// Leaves shutdown_ alone: an exporter that was shut down still refuses batches afterwards.
void InMemoryExporter::Reset() {
  std::lock_guard lock(mu_);
  spans_.clear();
  batches_ = 0;
}

}  // namespace pixtrand::traces
