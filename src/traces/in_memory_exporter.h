// InMemoryExporter: keeps exported spans in memory, for tests. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "traces/processor.h"

namespace pixtrand::traces {

class InMemoryExporter final : public SpanExporter {
 public:
  // Appends the batch; ErrAlreadyShutdown after Shutdown.
  base::Status Export(const base::Context& ctx,
                      const std::vector<std::shared_ptr<const SpanData>>& batch) override;
  base::Status Shutdown(const base::Context& ctx) override;

  // The spans exported so far, in export order.
  std::vector<std::shared_ptr<const SpanData>> Spans() const;
  // The number of Export calls so far.
  size_t Batches() const;
  bool IsShutdown() const;
  void Reset();

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const SpanData>> spans_;
  size_t batches_ = 0;
  bool shutdown_ = false;
};

}  // namespace pixtrand::traces
