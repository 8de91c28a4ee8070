// The admission limiter's decision: a table with injected machine memory
// (slots, headroom, reservations, the gauges and the span of each
// decision), and the minimum tested first.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "api/middleware/limiter.h"
#include "api/middleware/limiter_test_support.h"
#include "api/middleware/test_support.h"

namespace pixtrand::api::middleware::testing {
namespace {

// Puts one admission decision at a time in front of the limiter and compares the outcome with
// figures worked out by hand. Each table row gets its own limiter: slots are taken first, then the
// row's memory is shown and the gauges are marked, and only then is the decision under test made.
// Its result, the running count, the reserved total, the gauges and the span must all agree. A
// second test crosses the minimum on one limiter. The marker below is a figure no decision here
// produces, so reading it back proves that a gauge was not written.
constexpr double kUntouched = -12345;

// Each row: the requests running and how much their browsers' trees hold
// (by default all they were expected to need, so nothing stays reserved),
// the machine's memory, the tracker's figure; the decision, the gauges, the
// span.
TEST(Limiter, DecisionTable) {
  // Larger than any need in the table, so a render with this figure has nothing left to reserve.
  // It is only compared, never subtracted from, so its size cannot overflow the sums below.
  constexpr int64_t kAllItNeeds = INT64_MAX;
  struct Case {
    std::string name;
    config::RateLimitConfig cfg;
    uint32_t running = 0;
    // Applied to each running render alike. Zero stands for a browser that has allocated nothing
    // yet and still reserves its full need.
    int64_t resident = kAllItNeeds;       // each running render's tree
    // Unset and zero are different inputs: with unknown memory the checks are skipped and the
    // request gets in, while a known zero is refused for headroom or room. Keep the optional when
    // adding rows.
    std::optional<uint64_t> total, free;  // unknown when not set
    int64_t peak = 0;
    bool accepted = false;
    std::string_view reason;
    // Rows that leave these out expect the decision to end before the slot calculation, as the
    // minimum and maximum do, or to skip it because the total or the memory per browser is
    // missing.
    double total_slots = kUntouched, free_slots = kUntouched;  // the gauges afterwards
    // Compared for every row, so leaving it out asserts that the span has no events.
    std::vector<std::string> events{};
    // Empty means not checked, which is why a row that expects no reservations has to say "0".
    std::string reserved_memory{};  // the span attribute, checked when set
  };
  // Starts from fresh defaults on each call, so one row's change cannot leak into another. The
  // defaults admit anything below three running, so rows that test later checks with fewer running
  // also set MinLimit to 0.
  auto cfg = [](auto change) {
    config::RateLimitConfig c = defaults();
    change(c);
    return c;
  };
  // The rows pin the order of the checks: minimum, maximum, slots, headroom, then room for one
  // more browser. Slots are the total divided by the configured memory per browser, rounded down:
  // 8192 / 700 MiB gives 11, less 3 running leaves 8. Room is free memory less reservations and
  // headroom, and equality is enough: 632 - 0 - 32 = 600 MiB fits a 600 MiB peak. With two renders
  // at 600 of 700 MiB, 931 - 200 - 32 = 699 MiB misses by one.
  const Case cases[] = {
      {.name = "below minimum with nothing free",
       .cfg = defaults(),
       .running = 2,
       .total = 8 * kGiB,
       .free = 1,
       .accepted = true,
       .reason = kReasonBelowMinimum},
      {.name = "below minimum with no slots",
       .cfg = defaults(),
       .running = 0,
       .total = 1,
       .free = 1,
       .accepted = true,
       .reason = kReasonBelowMinimum},
      {.name = "worked example",
       .cfg = defaults(),
       .running = 5,
       .total = 8 * kGiB,
       .free = 1 * kGiB,
       .peak = 600 * kMiB,
       .accepted = true,
       .reason = kReasonSufficient,
       .total_slots = 128,
       .free_slots = 123},
      {.name = "worked example with 500 MiB free",
       .cfg = defaults(),
       .running = 5,
       .total = 8 * kGiB,
       .free = 500 * kMiB,
       .peak = 600 * kMiB,
       .accepted = false,
       .reason = kReasonNoRoom,
       .total_slots = 128,
       .free_slots = 123},
      {.name = "exactly enough without headroom",
       .cfg = defaults(),
       .running = 3,
       .total = 8 * kGiB,
       .free = 632 * kMiB,
       .peak = 600 * kMiB,
       .accepted = true,
       .reason = kReasonSufficient,
       .total_slots = 128,
       .free_slots = 125},
      {.name = "configured minimum beats a smaller peak",
       .cfg = cfg([](auto& c) { c.MinMemoryPerBrowser = 700 * kMiB; }),
       .running = 3,
       .total = 8 * kGiB,
       .free = 700 * kMiB,
       .peak = 600 * kMiB,
       .accepted = false,
       .reason = kReasonNoRoom,
       .total_slots = 11,
       .free_slots = 8},
      {.name = "maximum reached",
       .cfg = cfg([](auto& c) { c.MinLimit = 0, c.MaxLimit = 2; }),
       .running = 2,
       .total = 8 * kGiB,
       .free = 8 * kGiB,
       .accepted = false,
       .reason = kReasonHitMaximum},
      {.name = "below maximum",
       .cfg = cfg([](auto& c) { c.MinLimit = 0, c.MaxLimit = 2; }),
       .running = 1,
       .total = 8 * kGiB,
       .free = 8 * kGiB,
       .accepted = true,
       .reason = kReasonSufficient,
       .total_slots = 128,
       .free_slots = 127},
      {.name = "minimum checked before maximum",
       .cfg = cfg([](auto& c) { c.MinLimit = 4, c.MaxLimit = 2; }),
       .running = 2,
       .total = 8 * kGiB,
       .free = 8 * kGiB,
       .accepted = true,
       .reason = kReasonBelowMinimum},
      {.name = "no slots left",
       .cfg = cfg([](auto& c) { c.MinLimit = 0; }),
       .running = 2,
       .total = 128 * kMiB,
       .free = 8 * kGiB,
       .accepted = false,
       .reason = kReasonNoSlots,
       .total_slots = 2,
       .free_slots = 0},
      {.name = "total capped to the maximum available",
       .cfg = cfg([](auto& c) { c.MinLimit = 0, c.MaxAvailable = 128 * kMiB; }),
       .running = 2,
       .total = 8 * kGiB,
       .free = 8 * kGiB,
       .accepted = false,
       .reason = kReasonNoSlots,
       .total_slots = 2,
       .free_slots = 0,
       .events = {"capping total memory to configured maximum"}},
      {.name = "cap not applied below it",
       .cfg = cfg([](auto& c) { c.MinLimit = 0, c.MaxAvailable = 16 * kGiB; }),
       .running = 0,
       .total = 8 * kGiB,
       .free = 8 * kGiB,
       .accepted = true,
       .reason = kReasonSufficient,
       .total_slots = 128,
       .free_slots = 128},
      {.name = "free memory below headroom",
       .cfg = cfg([](auto& c) { c.MinLimit = 0; }),
       .running = 0,
       .total = 8 * kGiB,
       .free = 16 * kMiB,
       .accepted = false,
       .reason = kReasonBelowHeadroom,
       .total_slots = 128,
       .free_slots = 128},
      // The renders of a burst, let in a moment ago, have not allocated yet:
      // the machine's free memory does not show them, their reservations do.
      {.name = "three renders starting, nothing allocated yet",
       .cfg = defaults(),
       .running = 3,
       .resident = 0,
       .total = 8 * kGiB,
       .free = 2 * kGiB,
       .peak = 600 * kMiB,
       .accepted = false,
       .reason = kReasonNoRoom,
       .total_slots = 128,
       .free_slots = 125,
       .reserved_memory = std::to_string(1800 * kMiB)},
      {.name = "three renders with a third of their memory",
       .cfg = defaults(),
       .running = 3,
       .resident = 200 * kMiB,
       .total = 8 * kGiB,
       .free = 1448 * kMiB,
       .peak = 600 * kMiB,
       .accepted = false,
       .reason = kReasonNoRoom,
       .total_slots = 128,
       .free_slots = 125,
       .reserved_memory = std::to_string(1200 * kMiB)},
      {.name = "three renders with two thirds of their memory, on a roomier machine",
       .cfg = defaults(),
       .running = 3,
       .resident = 400 * kMiB,
       .total = 8 * kGiB,
       .free = 1848 * kMiB,
       .peak = 600 * kMiB,
       .accepted = true,
       .reason = kReasonSufficient,
       .total_slots = 128,
       .free_slots = 125,
       .reserved_memory = std::to_string(600 * kMiB)},
      {.name = "three renders with all their memory: free memory alone decides",
       .cfg = defaults(),
       .running = 3,
       .total = 8 * kGiB,
       .free = 632 * kMiB,
       .peak = 600 * kMiB,
       .accepted = true,
       .reason = kReasonSufficient,
       .total_slots = 128,
       .free_slots = 125,
       .reserved_memory = "0"},
      {.name = "reservations leave less than the headroom",
       .cfg = defaults(),
       .running = 4,
       .resident = 0,
       .total = 8 * kGiB,
       .free = 2420 * kMiB,
       .peak = 600 * kMiB,
       .accepted = false,
       .reason = kReasonBelowHeadroom,
       .total_slots = 128,
       .free_slots = 124,
       .reserved_memory = std::to_string(2400 * kMiB)},
      {.name = "reservations above free memory",
       .cfg = defaults(),
       .running = 5,
       .resident = 0,
       .total = 8 * kGiB,
       .free = 2 * kGiB,
       .peak = 600 * kMiB,
       .accepted = false,
       .reason = kReasonBelowHeadroom,
       .total_slots = 128,
       .free_slots = 123,
       .reserved_memory = std::to_string(3000 * kMiB)},
      {.name = "reservations of the configured minimum when it is larger",
       .cfg = cfg([](auto& c) { c.MinLimit = 0, c.MinMemoryPerBrowser = 700 * kMiB; }),
       .running = 2,
       .resident = 600 * kMiB,
       .total = 8 * kGiB,
       .free = 931 * kMiB,
       .peak = 600 * kMiB,
       .accepted = false,
       .reason = kReasonNoRoom,
       .total_slots = 11,
       .free_slots = 9,
       .reserved_memory = std::to_string(200 * kMiB)},
      {.name = "below the minimum, reservations do not count",
       .cfg = defaults(),
       .running = 2,
       .resident = 0,
       .total = 8 * kGiB,
       .free = 0,
       .peak = 600 * kMiB,
       .accepted = true,
       .reason = kReasonBelowMinimum},
      {.name = "free memory known to be nothing (a cgroup at its limit)",
       .cfg = cfg([](auto& c) { c.MinLimit = 0; }),
       .running = 0,
       .total = 2 * kGiB,
       .free = 0,
       .accepted = false,
       .reason = kReasonBelowHeadroom,
       .total_slots = 32,
       .free_slots = 32},
      {.name = "nothing free and no headroom",
       .cfg = cfg([](auto& c) { c.MinLimit = 0, c.Headroom = 0; }),
       .running = 0,
       .total = 2 * kGiB,
       .free = 0,
       .accepted = false,
       .reason = kReasonNoRoom,
       .total_slots = 32,
       .free_slots = 32},
      {.name = "memory unknown",
       .cfg = cfg([](auto& c) { c.MinLimit = 0; }),
       .running = 7,
       .peak = 600 * kMiB,
       .accepted = true,
       .reason = kReasonSufficient,
       .events = {"unable to determine total memory, skipping total memory slot check",
                  "unable to determine free memory, skipping free memory check"}},
      {.name = "no memory per browser configured",
       .cfg = cfg([](auto& c) { c.MinLimit = 0, c.MinMemoryPerBrowser = 0; }),
       .running = 9,
       .total = 8 * kGiB,
       .free = 632 * kMiB,
       .peak = 600 * kMiB,
       .accepted = true,
       .reason = kReasonSufficient,
       .events = {"no minimum memory per browser configured, skipping total memory slot check"}},
      {.name = "no memory per browser, peak still counts",
       .cfg = cfg([](auto& c) { c.MinLimit = 0, c.MinMemoryPerBrowser = 0; }),
       .running = 0,
       .total = 8 * kGiB,
       .free = 631 * kMiB,
       .peak = 600 * kMiB,
       .accepted = false,
       .reason = kReasonNoRoom,
       .events = {"no minimum memory per browser configured, skipping total memory slot check"}},
      {.name = "everything zero",
       .cfg = {},
       .running = 0,
       .total = 8 * kGiB,
       .free = 1,
       .accepted = true,
       .reason = kReasonSufficient,
       .events = {"no minimum memory per browser configured, skipping total memory slot check"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Tracing, memory, metrics and limiter are new for each row, so spans, gauges and the running
    // count of one row cannot reach the next.
    TracingOn tracing;
    FakeMemory mem;
    const auto m = metrics::NewProgramMetrics();
    // The source keeps a pointer to mem and reads it on each call. That is why mem is declared
    // first, to outlive the limiter, and why a later Set changes what the next decision sees.
    processBasedLimiter lim(m, trackerWithPeak(c.peak), c.cfg, mem.source());
    // Take the running slots while the machine's memory is unknown (only
    // the count limits apply), then show the case's memory.
    std::vector<processBasedLimiter::Slot> held;
    for (uint32_t i = 0; i < c.running; ++i) {
      auto a = LimiterTestPeer::Admit(lim, base::Context::Background());
      ASSERT_TRUE(a.taken) << a.decision.reason;
      // Reported straight after admission, which shrinks what the slot reserves: with a need of
      // 600 MiB and 200 MiB resident, 400 MiB stay reserved.
      a.taken->reservation().SetResident(c.resident);
      // The slot must live on in held, because destroying it gives the place back. The moved-from
      // slot left in the optional dies at the end of each pass and must not release anything,
      // which the count below confirms.
      held.push_back(std::move(*a.taken));
    }
    ASSERT_EQ(lim.Running(), c.running);
    // The expected need is worked out here independently of the limiter: the larger of the
    // configured minimum and the peak. A 700 MiB minimum beats a 600 MiB peak, and with no minimum
    // the peak stands alone.
    const uint64_t need = std::max<uint64_t>(c.cfg.MinMemoryPerBrowser, static_cast<uint64_t>(c.peak));
    // The comparison comes before the subtraction because the difference is unsigned and would
    // wrap for a render holding more than its need.
    const uint64_t each =
        c.resident >= static_cast<int64_t>(need) ? 0 : need - static_cast<uint64_t>(c.resident);
    // Checked before the decision, so that a wrong starting total is not mistaken for a wrong
    // decision.
    ASSERT_EQ(lim.Reserved(), c.running * each);
    mem.Set(c.total, c.free);
    // Marked only after the slots are taken, directly before the decision under test. Zero would
    // not do as a marker, since a row with no slots left expects a free gauge of exactly 0.
    m->http_rate_limiter_slots.WithLabelValues({"total"}).Set(kUntouched);
    m->http_rate_limiter_slots.WithLabelValues({"free"}).Set(kUntouched);

    // Runs in the tracing scope, so its span can be looked up below. An admitted slot stays in
    // this variable until the row ends, so the counts that follow include it.
    const auto a = LimiterTestPeer::Admit(lim, tracing.Scope());
    EXPECT_EQ(a.decision.accepted, c.accepted);
    EXPECT_EQ(a.decision.reason, c.reason);
    EXPECT_EQ(a.taken.has_value(), c.accepted);
    EXPECT_EQ(lim.Running(), c.running + (c.accepted ? 1 : 0));
    // An admitted request reserves what its browser is expected to need.
    if (a.taken) EXPECT_EQ(a.taken->reservation().Held(), static_cast<int64_t>(need));
    // A refusal must leave the total as it was; an admission adds one full need, as the new
    // browser has reported nothing resident.
    EXPECT_EQ(lim.Reserved(), c.running * each + (c.accepted ? need : 0));
    EXPECT_EQ(slotsGauge(*m, "total"), c.total_slots);
    // The free figure is taken before the new request counts: 128 slots with 5 running show 123
    // even when the request is admitted.
    EXPECT_EQ(slotsGauge(*m, "free"), c.free_slots);

    const auto span = tracing.Span("processBasedLimiter.canFitRequest");
    ASSERT_TRUE(span);
    // Likewise the count before this request was let in.
    EXPECT_EQ(Attr(*span, "currently_running"), std::to_string(c.running));
    EXPECT_EQ(Attr(*span, "min_limit"), std::to_string(c.cfg.MinLimit));
    EXPECT_EQ(Attr(*span, "headroom"), std::to_string(c.cfg.Headroom));
    if (!c.reserved_memory.empty()) EXPECT_EQ(Attr(*span, "reserved_memory"), c.reserved_memory);
    std::vector<std::string> events;
    for (const auto& e : span->events) events.push_back(e.name);
    // Compares the whole list in order, so a missing, extra or swapped event fails; with memory
    // unknown, the total's message comes before the free memory's.
    EXPECT_EQ(events, c.events);
  }
}

// The minimum is tested first and leaves the gauges alone; the next
// decision at the minimum sets the free slots to a negative figure.
TEST(Limiter, MinimumFirstThenNegativeFreeSlots) {
  FakeMemory mem;
  const auto m = metrics::NewProgramMetrics();
  // The maximum and headroom stay at zero, so no upper count limit applies and the slot check is
  // what stops the sixth request.
  processBasedLimiter lim(m, trackerWithPeak(0), {.MinLimit = 5, .MinMemoryPerBrowser = 64 * kMiB},
                          mem.source());
  // Unlike in the table, the memory can be set before the slots are taken: below the minimum it
  // does not affect the decision.
  mem.Set(128 * kMiB, 8 * kGiB);  // 2 slots
  std::vector<processBasedLimiter::Slot> held;
  m->http_rate_limiter_slots.WithLabelValues({"free"}).Set(kUntouched);
  // Running goes from 0 to 4 at the moment of each decision, so all five are below the minimum
  // although only two slots exist.
  for (int i = 0; i < 5; ++i) {
    auto a = LimiterTestPeer::Admit(lim, {});
    ASSERT_TRUE(a.taken);
    EXPECT_EQ(a.decision.reason, kReasonBelowMinimum);
    held.push_back(std::move(*a.taken));
  }
  EXPECT_EQ(slotsGauge(*m, "free"), kUntouched);
  // With five running the minimum no longer applies, and this is the first decision to reach the
  // slot check.
  const auto a = LimiterTestPeer::Admit(lim, {});
  EXPECT_FALSE(a.taken);
  EXPECT_EQ(a.decision.reason, kReasonNoSlots);
  // 2 slots less 5 running. The subtraction has to be signed: an unsigned one would wrap to a huge
  // free figure.
  EXPECT_EQ(slotsGauge(*m, "free"), -3);
  EXPECT_EQ(slotsGauge(*m, "total"), 2);
  // Destroying the slots is what gives them back; the refused request took none, so the count
  // returns to exactly zero.
  held.clear();
  EXPECT_EQ(lim.Running(), 0u);
}

}  // namespace
}  // namespace pixtrand::api::middleware::testing
