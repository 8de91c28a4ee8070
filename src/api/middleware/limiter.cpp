/*
 * Turns the number of running requests and a memory reading into an admit or refuse answer, for
 * requests and for browsers started without one. Both paths take the same mutex, work out the
 * expected browser size, ask one decision method and reserve that size if it agrees; the request
 * path also raises the running count. A request holds its slot until the next handler returns or
 * throws.
 */
#include "api/middleware/limiter.h"

#include <algorithm>
#include <limits>
#include <string>

#include "api/http/status.h"
#include "base/defer.h"
#include "base/log.h"
#include "metrics/catalogue.h"
#include "service/process_stat.h"
#include "traces/tracer_lookup.h"

namespace pixtrand::api::middleware {
namespace {

// Byte counts as span attributes (64-bit signed), saturated.
int64_t attrBytes(uint64_t v) {
  // A value of 2^63 or more would turn negative in the cast; the cap holds it at 2^63 - 1.
  return static_cast<int64_t>(std::min<uint64_t>(v, std::numeric_limits<int64_t>::max()));
}

}  // namespace

MemorySource SystemMemorySource() {
  // Copies of the returned function share this one reader, and the log line appears once per
  // source, not once per reading.
  auto mem = std::make_shared<const service::SystemMemory>();
  base::log::Info("rate limiter reads memory", {{"from", mem->Describe()}});
  return [mem] { return mem->Read(); };
}

std::shared_ptr<Limiter> NewRateLimiter(std::shared_ptr<metrics::ProgramMetrics> metrics,
                                        std::shared_ptr<const service::ProcessStatService> svc,
                                        const config::RateLimitConfig& cfg, MemorySource memory) {
  if (cfg.Disabled) return std::make_shared<noOpLimiter>();
  return std::make_shared<processBasedLimiter>(std::move(metrics), std::move(svc), cfg, std::move(memory));
}

processBasedLimiter::processBasedLimiter(std::shared_ptr<metrics::ProgramMetrics> metrics,
                                         std::shared_ptr<const service::ProcessStatService> svc,
                                         config::RateLimitConfig cfg, MemorySource memory)
    : metrics_(std::move(metrics)),
      svc_(std::move(svc)),
      cfg_(std::move(cfg)),
      memory_(memory ? std::move(memory) : SystemMemorySource()) {}

uint64_t processBasedLimiter::browserNeed() const {
  // Without a tracker the peak is 0 and the configured minimum decides. The sign is tested before
  // the cast, since a negative peak would become a huge unsigned need. With a minimum of 100 and a
  // peak of 250 the need is 250.
  const int64_t peak = svc_ ? svc_->PeakMemory() : 0;
  return std::max<uint64_t>(cfg_.MinMemoryPerBrowser, peak > 0 ? static_cast<uint64_t>(peak) : 0);
}

Decision processBasedLimiter::canFitRequest(const base::Context& ctx, uint64_t need) const {
  auto [span_ctx, span] = traces::TracerFromContext(ctx, traces::kMiddlewareTracerName)
                              ->Start(ctx, "processBasedLimiter.canFitRequest",
                                      {.attributes = {
                                           {"headroom", attrBytes(cfg_.Headroom)},
                                           {"min_memory_per_browser", attrBytes(cfg_.MinMemoryPerBrowser)},
                                           {"min_limit", cfg_.MinLimit},
                                           {"max_limit", cfg_.MaxLimit},
                                           {"max_available", attrBytes(cfg_.MaxAvailable)},
                                       }});
  // The request being decided is not in this count: with MaxLimit 3 it is let past that test at r
  // = 2 and refused at r = 3.
  const uint32_t r = running_->load();
  span->SetAttribute({"currently_running", r});
  // Returns before memory is read, so below the minimum a request is admitted however little is
  // free. Coming first, it also wins over a MaxLimit set lower than MinLimit.
  if (r < cfg_.MinLimit) return {true, kReasonBelowMinimum};
  if (cfg_.MaxLimit != 0 && r >= cfg_.MaxLimit) return {false, kReasonHitMaximum};

  MachineMemory mem = memory_();
  // Caps the total alone; the free figure is used as read, and an unknown total is not replaced by
  // the cap.
  if (cfg_.MaxAvailable != 0 && mem.total && *mem.total > cfg_.MaxAvailable) {
    span->AddEvent("capping total memory to configured maximum");
    mem.total = cfg_.MaxAvailable;
  }
  span->SetAttributes(
      {{"total_memory", attrBytes(mem.total.value_or(0))}, {"free_memory", attrBytes(mem.free.value_or(0))}});

  if (!mem.total) {
    span->AddEvent("unable to determine total memory, skipping total memory slot check");
  } else if (cfg_.MinMemoryPerBrowser == 0) {
    // No size per browser, so no slot count: only the free memory decides.
    span->AddEvent("no minimum memory per browser configured, skipping total memory slot check");
  } else {
    // The division drops the remainder: a total of 1000 at 300 per browser gives 3 slots, so a
    // request is refused at r = 3.
    const uint64_t slots = *mem.total / cfg_.MinMemoryPerBrowser;
    auto& gauge = metrics_->http_rate_limiter_slots;
    gauge.WithLabelValues({"total"}).Set(static_cast<double>(slots));
    // Both are converted before the subtraction because r can exceed the slots when MinLimit
    // admits more: 2 slots with 3 running gives -1 instead of an unsigned wrap.
    gauge.WithLabelValues({"free"}).Set(static_cast<double>(slots) - static_cast<double>(r));
    span->SetAttribute({"total_slots", attrBytes(slots)});
    if (r >= slots) return {false, kReasonNoSlots};
  }

  if (!mem.free) {
    span->AddEvent("unable to determine free memory, skipping free memory check");
  } else {
    // What the browsers let in have not taken yet is not free.
    const uint64_t reserved = reservations_.Reserved();
    // Reservations can exceed what is free now; the result is then 0 rather than a wrapped, huge
    // figure.
    const uint64_t free = *mem.free > reserved ? *mem.free - reserved : 0;
    span->SetAttributes(
        {{"min_required_per_browser", attrBytes(need)}, {"reserved_memory", attrBytes(reserved)}});
    // This test has to come first, as it keeps the next subtraction from wrapping. With 1000 free,
    // 300 reserved and a headroom of 200, 500 remain: a need of 500 fits and 501 is refused.
    if (free < cfg_.Headroom) return {false, kReasonBelowHeadroom};
    if (free - cfg_.Headroom < need) return {false, kReasonNoRoom};
  }
  return {true, kReasonSufficient};
}

processBasedLimiter::Admission processBasedLimiter::admit(const base::Context& ctx) {
  std::lock_guard lock(admit_mu_);
  // Read once, so that the size decided on is also the size reserved even if the tracker's peak
  // changes in between.
  const uint64_t need = browserNeed();
  Admission a{.decision = canFitRequest(ctx, need), .taken = std::nullopt};
  if (a.decision.accepted) {
    // Slot does not raise the count itself; its destructor takes away the one added here.
    running_->fetch_add(1);
    a.taken.emplace(running_, reservations_.Reserve(need));
  }
  return a;
}

service::BrowserAdmission::Grant processBasedLimiter::AdmitBrowser(const base::Context& ctx) {
  std::lock_guard lock(admit_mu_);
  const uint64_t need = browserNeed();
  const Decision d = canFitRequest(ctx, need);
  return {.accepted = d.accepted,
          .reason = d.reason,
          .reservation = d.accepted ? reservations_.Reserve(need) : service::MemoryReservation{}};
}

Handler processBasedLimiter::Limit(Handler next) {
  // The handler's own reference keeps the limiter alive while the handler exists. shared_from_this
  // needs the limiter to be owned by a shared_ptr already, as NewRateLimiter makes it.
  return [self = shared_from_this(), next = std::move(next)](ResponseWriter& w, Request& r) {
    auto& counter = self->metrics_->http_rate_limiter_requests_total;
    auto [ctx, span] = traces::TracerFromContext(r.Context(), traces::kMiddlewareTracerName)
                           ->Start(r.Context(), "processBasedLimiter.Limit");
    const Admission a = self->admit(ctx);
    span->SetAttributes({{"accepted", a.decision.accepted}, {"reason", a.decision.reason}});
    if (!a.taken) {
      span->SetStatus(traces::StatusCode::kError, "rate limit exceeded");
      counter.WithLabelValues({"rejected", a.decision.reason}).Increment();
      w.Header().set(boost::beast::http::field::retry_after, kRetryAfterSeconds);
      w.WriteHeader(kStatusTooManyRequests);
      (void)w.Write(kTooBusyMessage);
      return;
    }
    counter.WithLabelValues({"accepted", a.decision.reason}).Increment();
    span.End();
    // The render takes its reservation from the request (its memory
    // sampler reports to it); the request's is put back before the slot
    // goes, and the slot goes back when `a` does, on every way out.
    auto previous = r.Reservation();
    r.SetReservation(a.taken->reservation().share());
    base::Defer restore([&r, &previous] { r.SetReservation(std::move(previous)); });
    next(w, r);
  };
}

}  // namespace pixtrand::api::middleware
