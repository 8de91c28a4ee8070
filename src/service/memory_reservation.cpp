#include "service/memory_reservation.h"

#include <algorithm>
#include <utility>

namespace pixtrand::service {
ReservedMemory::ReservedMemory(std::shared_ptr<std::atomic<int64_t>> sum, int64_t need)
    : sum_(std::move(sum)), need_(need), held_(need) {}

// Every change of held_ is followed by adding the same change to the sum.
// The additions commute, so the sum ends exact whatever order concurrent
// reports and the release take; released is a state no report leaves.
void ReservedMemory::SetResident(int64_t bytes) {
  const int64_t next = bytes >= need_ ? 0 : need_ - std::max<int64_t>(bytes, 0);
  int64_t cur = held_.load();
  while (cur != kReleased) {
    if (held_.compare_exchange_weak(cur, next)) {
      sum_->fetch_add(next - cur);
      return;
    }
  }
}

int64_t ReservedMemory::Held() const {
  const int64_t v = held_.load();
  return v == kReleased ? 0 : v;
}

void ReservedMemory::release() {
  const int64_t last = held_.exchange(kReleased);
  if (last != kReleased) sum_->fetch_sub(last);
}

MemoryReservation& MemoryReservation::operator=(MemoryReservation&& other) noexcept {
  if (this != &other) {
    Release();
    share_ = std::move(other.share_);
  }
  return *this;
}

void MemoryReservation::Release() {
  if (share_) std::exchange(share_, nullptr)->release();
}

uint64_t MemoryReservations::Reserved() const {
  // Negative only for the moment a report and a release of one reservation
  // cross (see SetResident).
  return static_cast<uint64_t>(std::max<int64_t>(sum_->load(), 0));
}

MemoryReservation MemoryReservations::Reserve(uint64_t need) {
  const auto bytes = static_cast<int64_t>(std::min<uint64_t>(need, kMaxNeed));
  auto share = std::make_shared<ReservedMemory>(sum_, bytes);
  sum_->fetch_add(bytes);
  return MemoryReservation(std::move(share));
}

}  // namespace pixtrand::service
