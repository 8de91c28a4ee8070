// Memory reserved for browsers that have been let in but have not taken
// their memory yet.
//
// A browser admitted a moment ago has allocated nothing, so the machine's
// free memory does not show it; a burst decided on that figure alone admits
// every request of the burst. MemoryReservations keeps the sum of what the
// browsers let in still need: each MemoryReservation holds its browser's
// expected need less what the browser's process tree holds resident now,
// at least 0. The admission decision subtracts the sum from free memory and
// takes a new reservation in the same locked step (the limiter's), so the
// next decision already sees it.
//
// A MemoryReservation is a small owning handle: whoever holds it (a request
// being rendered, a browser started ahead of need) gives it back by
// releasing or destroying it, on every way out. The memory sampler of the
// browser reports the tree's resident memory to it: the holder hands the
// shared part (share()) to the render, which gives it to
// ProcessStatService::TrackProcess. A report after the release changes
// nothing.
//
// BrowserAdmission is the decision as a call that needs no request: it
// decides whether one more browser fits now and, when it does, reserves its
// memory in the same step. The admission limiter implements it.
//
// Thread-safe: reservations are taken, reported to and released from any
// thread without a lock; the sum is exact once those calls have returned
// (while they run it may be off by the change in flight, never for long).
// A handle may outlive the MemoryReservations it came from.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/context.h"

namespace pixtrand::service {

// The shared part of one reservation: what the handle and the browser's
// memory sampler both reach.
class ReservedMemory {
 public:
  ReservedMemory(std::shared_ptr<std::atomic<int64_t>> sum, int64_t need);
  ReservedMemory(const ReservedMemory&) = delete;
  ReservedMemory& operator=(const ReservedMemory&) = delete;

  // The browser's process tree holds bytes now: the reservation becomes
  // need less that, at least 0. Nothing once released.
  void SetResident(int64_t bytes);
  // Bytes held now (0 once released).
  int64_t Held() const;
  int64_t Need() const { return need_; }

 private:
  friend class MemoryReservation;
  void release();

  static constexpr int64_t kReleased = -1;
  const std::shared_ptr<std::atomic<int64_t>> sum_;
  const int64_t need_;
  std::atomic<int64_t> held_;
};

// An owning handle of one reservation; move-only. Empty when default-made
// or moved from.
class MemoryReservation {
 public:
  MemoryReservation() = default;
  explicit MemoryReservation(std::shared_ptr<ReservedMemory> share) : share_(std::move(share)) {}
  MemoryReservation(MemoryReservation&&) noexcept = default;
  MemoryReservation& operator=(MemoryReservation&& other) noexcept;
  MemoryReservation(const MemoryReservation&) = delete;
  MemoryReservation& operator=(const MemoryReservation&) = delete;
  ~MemoryReservation() { Release(); }

  // Gives the reservation back now (once; later calls do nothing).
  void Release();
  explicit operator bool() const { return share_ != nullptr; }
  // Bytes held now; 0 when empty.
  int64_t Held() const { return share_ ? share_->Held() : 0; }
  void SetResident(int64_t bytes) const {
    if (share_) share_->SetResident(bytes);
  }
  const std::shared_ptr<ReservedMemory>& share() const { return share_; }

 private:
  std::shared_ptr<ReservedMemory> share_;
};

class MemoryReservations {
 public:
  // No browser needs more than this; it keeps the sum far from overflow.
  static constexpr int64_t kMaxNeed = int64_t{1} << 40;  // 1 TiB

  MemoryReservations() = default;
  MemoryReservations(const MemoryReservations&) = delete;
  MemoryReservations& operator=(const MemoryReservations&) = delete;

  // Bytes held by the live reservations.
  uint64_t Reserved() const;
  // A reservation of need bytes (at most kMaxNeed), held until released.
  MemoryReservation Reserve(uint64_t need);

 private:
  // Shared with the reservations, which may outlive this object.
  const std::shared_ptr<std::atomic<int64_t>> sum_ = std::make_shared<std::atomic<int64_t>>(0);
};

class BrowserAdmission {
 public:
  struct Grant {
    bool accepted = false;
    std::string_view reason;  // why one more browser fits, or does not
    // Held for the browser when accepted; empty when refused, or when no
    // memory is weighed (the limiter is disabled).
    MemoryReservation reservation;
  };

  virtual ~BrowserAdmission() = default;
  // Decides whether one more browser fits now and, when it does, reserves
  // its memory in the same step. Counts no request.
  virtual Grant AdmitBrowser(const base::Context& ctx) = 0;
};

}  // namespace pixtrand::service
