// The admission limiter: decides, for each render request that passed the
// access checks, whether the machine can take one more browser now, and
// refuses it at once with 429 ("server is too busy, try again later",
// Retry-After "5") when not, instead of queueing it.
//
// NewRateLimiter returns a noOpLimiter when the limiter is disabled, else a
// processBasedLimiter. One processBasedLimiter guards every render route
// (each route's chain calls Limit once; all the wrappers share its count of
// running requests). The decision (canFitRequest) weighs, in this order:
// the configured minimum and maximum of concurrent requests, the slots the
// machine's total memory gives at MinMemoryPerBrowser each, and whether free
// memory less the headroom still fits a browser of the observed size
// (PeakMemory of the tracker, when larger than the configured minimum).
//
// Every admitted request reserves the memory its browser is expected to
// need (service/memory_reservation.h): free memory counts as free less what
// the browsers let in have not taken yet, each reservation shrinking as its
// browser's process tree grows (the memory tracker reports every sample to
// the reservation the request carries, Request::Reservation). So the
// requests of a burst, whose browsers have allocated nothing when the next
// one is decided, do not all see the same free figure.
//
// Deciding and taking a slot are one step: the decision, the increment of
// the running count and the reservation happen under one short lock (no
// I/O but the memory files, no browser round trip, only the figures and
// the span work), so a burst of requests cannot all be admitted on the same
// reading. Giving a slot back (count and reservation) needs no lock and
// happens on every way out of the next handler (exceptions included): a
// stale, too high figure only makes a concurrent decision stricter.
//
// The memory figures come from a MemorySource: in the program a
// service::SystemMemory (MemAvailable of /proc/meminfo, and the limit and
// usage of the server's memory cgroup when it has a limit; see
// service/machine_memory.h); tests inject their own. A figure that cannot be
// read is unknown and skips its test; a known 0 refuses. A
// MinMemoryPerBrowser of 0 skips the slot test (no slot count can be formed)
// and notes that on the span.
//
// Decisions are counted in http_rate_limiter_requests_total{result, why},
// and the slot test sets http_rate_limiter_slots{type}, of the metrics the
// limiter is given (not null; it holds them).
//
// Ownership: the limiter is created by NewHandler and shared by the handlers
// that Limit returns (they hold it). Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "api/http/handler.h"
#include "base/context.h"
#include "config/rate_limit_config.h"
#include "service/machine_memory.h"
#include "service/memory_reservation.h"

namespace pixtrand::metrics {
class ProgramMetrics;
}
namespace pixtrand::service {
class ProcessStatService;
}

namespace pixtrand::api::middleware {

// The reply to a refused request.
inline constexpr std::string_view kTooBusyMessage = "server is too busy, try again later";
inline constexpr std::string_view kRetryAfterSeconds = "5";

// The machine's (or container's) memory in bytes; nullopt for a figure
// that could not be read.
using service::MachineMemory;
using MemorySource = std::function<MachineMemory()>;

// A source reading a service::SystemMemory made now (this process's cgroup).
MemorySource SystemMemorySource();

// A Limiter is also the admission of browsers started without a request
// (service::BrowserAdmission), so that whoever starts one ahead of need
// asks the same decision and holds a memory reservation like a request.
class Limiter : public service::BrowserAdmission {
 public:
  // A handler that admits or refuses requests before calling next.
  virtual Handler Limit(Handler next) = 0;
};

// noOpLimiter when cfg.Disabled, otherwise a processBasedLimiter with its
// running count at 0 updating metrics, reading PeakMemory from svc and the
// memory figures from memory (SystemMemorySource() when empty). Never fails.
std::shared_ptr<Limiter> NewRateLimiter(std::shared_ptr<metrics::ProgramMetrics> metrics,
                                        std::shared_ptr<const service::ProcessStatService> svc,
                                        const config::RateLimitConfig& cfg, MemorySource memory = {});

class noOpLimiter final : public Limiter {
 public:
  Handler Limit(Handler next) override { return next; }
  // Every browser fits; nothing is reserved.
  Grant AdmitBrowser(const base::Context&) override {
    return {.accepted = true, .reason = {}, .reservation = {}};
  }
};

// An admission decision; reason is one of the fixed texts below.
struct Decision {
  bool accepted = false;
  std::string_view reason;
};

inline constexpr std::string_view kReasonBelowMinimum = "below minimum limit";
inline constexpr std::string_view kReasonHitMaximum = "hit maximum limit";
inline constexpr std::string_view kReasonNoSlots = "no memory slots exist based on total memory";
inline constexpr std::string_view kReasonBelowHeadroom = "free memory smaller than required headroom";
inline constexpr std::string_view kReasonNoRoom =
    "not enough free memory without headroom for another browser";
inline constexpr std::string_view kReasonSufficient = "sufficient memory slots exist";

class processBasedLimiter final : public Limiter, public std::enable_shared_from_this<processBasedLimiter> {
 public:
  // An admitted request's place: its share of the running count and the
  // memory reserved for its browser; gives both back when destroyed.
  // Move-only.
  class Slot {
   public:
    Slot(std::shared_ptr<std::atomic<uint32_t>> running, service::MemoryReservation reservation)
        : running_(std::move(running)), reservation_(std::move(reservation)) {}
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot() {
      if (running_) running_->fetch_sub(1);
    }
    const service::MemoryReservation& reservation() const { return reservation_; }

   private:
    std::shared_ptr<std::atomic<uint32_t>> running_;
    service::MemoryReservation reservation_;
  };

  processBasedLimiter(std::shared_ptr<metrics::ProgramMetrics> metrics,
                      std::shared_ptr<const service::ProcessStatService> svc, config::RateLimitConfig cfg,
                      MemorySource memory);

  Handler Limit(Handler next) override;
  // The decision a request arriving now would get; when accepted, the
  // browser's memory is reserved in the same step (but no request counts as
  // running). Touches the decision's span and gauges, not the request
  // counter.
  Grant AdmitBrowser(const base::Context& ctx) override;

  // What admit() gives: the decision and, when accepted, the request's slot.
  struct Admission {
    Decision decision;
    std::optional<Slot> taken;
  };

  // Requests admitted and not yet finished, over every route.
  uint32_t Running() const { return running_->load(); }
  // Memory reserved for browsers let in that have not taken it yet.
  uint64_t Reserved() const { return reservations_.Reserved(); }

 private:
  friend struct LimiterTestPeer;

  // Decides and, when accepted, takes a slot (running count and memory
  // reservation), as one step; a refused request takes none.
  Admission admit(const base::Context& ctx);
  // What one more browser is expected to need: PeakMemory of the tracker,
  // at least MinMemoryPerBrowser.
  uint64_t browserNeed() const;
  // The decision for one more request whose browser needs need bytes, given
  // the requests running now and the memory reserved for their browsers.
  // Only decides; admit() and AdmitBrowser() take the slot or the
  // reservation.
  Decision canFitRequest(const base::Context& ctx, uint64_t need) const;

  const std::shared_ptr<metrics::ProgramMetrics> metrics_;
  const std::shared_ptr<const service::ProcessStatService> svc_;
  const config::RateLimitConfig cfg_;
  const MemorySource memory_;
  // Shared with the slots, so that a slot outliving the limiter stays valid.
  const std::shared_ptr<std::atomic<uint32_t>> running_ = std::make_shared<std::atomic<uint32_t>>(0);
  service::MemoryReservations reservations_;
  std::mutex admit_mu_;  // makes decide-and-take one step; held for no I/O
};

}  // namespace pixtrand::api::middleware
