#include "base/cleanup_failures.h"

#include <atomic>
#include <vector>

namespace pixtrand::base {
namespace {

std::atomic<uint64_t> failures{0};

}  // namespace

void ReportCleanupFailure(std::string_view path, const Error& err, std::initializer_list<log::Attr> more) {
  failures.fetch_add(1, std::memory_order_relaxed);
  std::vector<log::Attr> attrs = {{"path", path}, {"error", err}};
  attrs.insert(attrs.end(), more.begin(), more.end());
  log::Default().With(std::move(attrs)).Warn("clean-up failed");
}

uint64_t CleanupFailures() { return failures.load(std::memory_order_relaxed); }

}  // namespace pixtrand::base
