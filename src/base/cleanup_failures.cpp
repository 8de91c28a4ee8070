#include "base/cleanup_failures.h"

#include <atomic>

#include "base/log.h"

namespace pixtrand::base {
namespace {

std::atomic<uint64_t> failures{0};

}  // namespace

void ReportCleanupFailure(std::string_view path, const Error& err) {
  failures.fetch_add(1, std::memory_order_relaxed);
  log::Default().Warn("clean-up failed", {{"path", path}, {"error", err}});
}

uint64_t CleanupFailures() { return failures.load(std::memory_order_relaxed); }

}  // namespace pixtrand::base
