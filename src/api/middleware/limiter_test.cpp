// The admission limiter around handlers: the 429 reply, slots and
// reservations given back on every way out, decide-and-take as one step
// under a burst, browsers that hold reservations without a request, and the
// disabled limiter.
#include "api/middleware/limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api/http/recorder.h"
#include "api/middleware/limiter_test_support.h"
#include "api/middleware/test_support.h"
#include "base/defer.h"
#include "base/testing/eventually.h"

namespace pixtrand::api::middleware::testing {
namespace {

TEST(Limiter, RefusalIs429WithRetryAfterAndTakesNoSlot) {
  TracingOn tracing;
  FakeMemory mem;
  const auto m = metrics::NewProgramMetrics();
  auto lim = NewRateLimiter(m, trackerWithPeak(0), {.MaxLimit = 1}, mem.source());
  auto* pbl = dynamic_cast<processBasedLimiter*>(lim.get());
  ASSERT_NE(pbl, nullptr);
  int calls = 0;
  std::unique_ptr<ResponseRecorder> inner_reply;
  Handler h;
  h = lim->Limit([&](ResponseWriter& w, Request& r) {
    ++calls;
    EXPECT_EQ(pbl->Running(), 1u);
    if (calls == 1) {
      // A second request while this one runs is refused.
      inner_reply = std::make_unique<ResponseRecorder>();
      Request r2("GET", "/render?url=http://x/", r.Context());
      h(*inner_reply, r2);
    }
    (void)w.Write("png");
  });
  ResponseRecorder w;
  Request r("GET", "/render?url=http://x/", tracing.Scope());
  h(w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(inner_reply);
  EXPECT_EQ(inner_reply->status, 429);
  EXPECT_EQ(inner_reply->body, "server is too busy, try again later");
  EXPECT_EQ(inner_reply->body.size(), 35u);
  EXPECT_EQ(inner_reply->Get("Retry-After"), "5");
  EXPECT_EQ(inner_reply->Get("Content-Type"), "");  // left to the server's sniffing
  EXPECT_EQ(limiterCount(*m, "rejected", kReasonHitMaximum), 1);
  EXPECT_EQ(limiterCount(*m, "accepted", kReasonSufficient), 1);
  EXPECT_EQ(pbl->Running(), 0u);

  int refused = 0, admitted = 0;
  for (const auto& s : tracing.Spans()) {
    if (s->name != "processBasedLimiter.Limit") continue;
    if (Attr(*s, "accepted") == "false") {
      ++refused;
      EXPECT_EQ(s->status.code, traces::StatusCode::kError);
      EXPECT_EQ(s->status.description, "rate limit exceeded");
      EXPECT_EQ(Attr(*s, "reason"), kReasonHitMaximum);
    } else {
      ++admitted;
      EXPECT_EQ(Attr(*s, "reason"), kReasonSufficient);
    }
  }
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(admitted, 1);
}

TEST(Limiter, AThrowingHandlerGivesItsSlotBack) {
  FakeMemory mem;
  auto lim = std::make_shared<processBasedLimiter>(metrics::NewProgramMetrics(), trackerWithPeak(0),
                                                   config::RateLimitConfig{.MaxLimit = 1}, mem.source());
  Handler h = lim->Limit([](ResponseWriter&, Request&) { throw std::runtime_error("render blew up"); });
  for (int i = 0; i < 3; ++i) {
    ResponseRecorder w;
    Request r("GET", "/render");
    EXPECT_THROW(h(w, r), std::runtime_error);
    EXPECT_EQ(lim->Running(), 0u);
  }
}

// Both render routes share one count of running requests.
TEST(Limiter, RoutesShareTheRunningCount) {
  FakeMemory mem;
  auto lim = NewRateLimiter(metrics::NewProgramMetrics(), trackerWithPeak(0), {.MaxLimit = 1}, mem.source());
  ResponseRecorder inner;
  Handler csv = lim->Limit([](ResponseWriter& w, Request&) { (void)w.Write("csv"); });
  Handler render = lim->Limit([&](ResponseWriter& w, Request&) {
    Request r2("GET", "/render/csv");
    csv(inner, r2);
    (void)w.Write("png");
  });
  ResponseRecorder w;
  Request r("GET", "/render");
  render(w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(inner.status, 429);
}

// Many requests decided at the same moment: exactly as many are admitted as
// fit, even when reading the machine's memory takes a while (the window in
// which a decision and its taking could drift apart). The browsers of the
// admitted requests allocate nothing meanwhile, so the machine's free
// memory stays where it was: only their reservations stop the burst. Once
// they end, the next request fits again.
TEST(Limiter, ABurstIsAdmittedOnlyAsFarAsItFits) {
  constexpr int kRequests = 20;
  struct Case {
    std::string name;
    config::RateLimitConfig cfg;
    MachineMemory memory;
    int64_t peak = 0;
    int admitted;
    std::string_view refusal;
  };
  const Case cases[] = {
      {.name = "memory slots",
       .cfg = {.MinMemoryPerBrowser = 64 * kMiB},
       .memory = {.total = 128 * kMiB, .free = 8 * kGiB},  // two slots
       .admitted = 2,
       .refusal = kReasonNoSlots},
      {.name = "maximum limit",
       .cfg = {.MaxLimit = 2},
       .memory = {.total = 128 * kMiB, .free = 8 * kGiB},
       .admitted = 2,
       .refusal = kReasonHitMaximum},
      {.name = "memory reserved for the browsers let in",
       .cfg = defaults(),
       .memory = {.total = 2 * kGiB, .free = 2 * kGiB},
       .peak = 600 * kMiB,
       .admitted = 3,  // the minimum, then 2048 - 3 * 600 - 32 MiB is too little
       .refusal = kReasonNoRoom},
      {.name = "memory reserved, on a machine with room for more than the minimum",
       .cfg = defaults(),
       .memory = {.total = 8 * kGiB, .free = 4 * kGiB},
       .peak = 600 * kMiB,
       .admitted = 6,  // 4096 - 6 * 600 - 32 MiB < 600 MiB
       .refusal = kReasonNoRoom},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = metrics::NewProgramMetrics();
    auto lim = std::make_shared<processBasedLimiter>(m, trackerWithPeak(c.peak), c.cfg, [&c] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return c.memory;
    });
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> inside{0}, max_inside{0};
    Handler h = lim->Limit([&](ResponseWriter& w, Request&) {
      const int now = ++inside;
      int seen = max_inside.load();
      while (seen < now && !max_inside.compare_exchange_weak(seen, now)) {
      }
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
      }
      --inside;
      (void)w.Write("png");
    });
    std::barrier start(kRequests);
    std::atomic<int> ok{0}, busy{0};
    std::vector<std::jthread> clients;
    const auto unblock = [&] {
      {
        std::lock_guard lock(mu);
        release = true;
      }
      cv.notify_all();
    };
    base::Defer on_failure(unblock);  // before the clients are joined, on every way out
    for (int i = 0; i < kRequests; ++i) {
      clients.emplace_back([&] {
        ResponseRecorder w;
        Request r("GET", "/render");
        start.arrive_and_wait();
        h(w, r);
        if (w.status == 200) ++ok;
        if (w.status == 429 && w.Get("Retry-After") == "5") ++busy;
      });
    }
    // Every refused request returns while the admitted ones wait.
    ASSERT_TRUE(base::testing::Eventually([&] { return busy.load() == kRequests - c.admitted; }))
        << busy.load();
    EXPECT_EQ(limiterCount(*m, "rejected", c.refusal), kRequests - c.admitted);
    EXPECT_EQ(lim->Reserved(), c.admitted * std::max<uint64_t>(c.cfg.MinMemoryPerBrowser, c.peak));
    unblock();
    clients.clear();
    EXPECT_EQ(ok.load(), c.admitted);
    EXPECT_EQ(busy.load(), kRequests - c.admitted);
    EXPECT_EQ(max_inside.load(), c.admitted);
    EXPECT_EQ(lim->Running(), 0u);
    EXPECT_EQ(lim->Reserved(), 0u);
    EXPECT_TRUE(LimiterTestPeer::Admit(*lim, base::Context::Background()).taken);
  }
}

// However the render's handler ends, its slot and its reservation go back;
// while it runs, the request carries the reservation, for the render's
// memory sampler.
TEST(Limiter, EveryWayOutGivesTheReservationBack) {
  struct Case {
    std::string name;
    std::function<void(ResponseWriter&, Request&)> render;
    int status;  // 0: the handler throws
  };
  const Case cases[] = {
      {"success", [](ResponseWriter& w, Request&) { (void)w.Write("png"); }, 200},
      {"failure",
       [](ResponseWriter& w, Request&) {
         w.WriteHeader(500);
         (void)w.Write("Failed to render");
       },
       500},
      {"client gone",
       [](ResponseWriter& w, Request& r) {
         r.Context().Wait();  // the render ends with the request's scope
         w.WriteHeader(408);
       },
       408},
      {"handler throwing", [](ResponseWriter&, Request&) { throw std::runtime_error("render blew up"); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMemory mem;
    mem.Set(8 * kGiB, 8 * kGiB);
    auto lim = std::make_shared<processBasedLimiter>(metrics::NewProgramMetrics(),
                                                     trackerWithPeak(600 * kMiB), defaults(), mem.source());
    bool ran = false;
    Handler h = lim->Limit([&](ResponseWriter& w, Request& r) {
      ran = true;
      EXPECT_EQ(lim->Running(), 1u);
      EXPECT_EQ(lim->Reserved(), 600 * kMiB);
      const auto reservation = r.Reservation();
      EXPECT_NE(reservation, nullptr);
      if (reservation) reservation->SetResident(100 * kMiB);  // as the sampler reports
      EXPECT_EQ(lim->Reserved(), 500 * kMiB);
      c.render(w, r);
    });
    auto client = base::WithCancel(base::Context::Background());
    ResponseRecorder w;
    Request r("GET", "/render", client.ctx);
    std::jthread leaves;
    if (c.name == "client gone")
      leaves = std::jthread([&] { std::this_thread::sleep_for(20ms), client.cancel(); });
    if (c.status == 0) {
      EXPECT_THROW(h(w, r), std::runtime_error);
    } else {
      h(w, r);
      EXPECT_EQ(w.status, c.status);
    }
    EXPECT_TRUE(ran);
    EXPECT_EQ(lim->Running(), 0u);
    EXPECT_EQ(lim->Reserved(), 0u);
    // The request no longer carries the reservation.
    EXPECT_EQ(r.Reservation(), nullptr);
  }
}

// A browser started ahead of any request asks the same decision and holds a
// reservation like a request, without counting as one.
TEST(Limiter, BrowsersWithoutARequestHoldReservations) {
  TracingOn tracing;
  FakeMemory mem;
  mem.Set(8 * kGiB, 2 * kGiB);
  auto cfg = defaults();
  cfg.MinLimit = 0;
  const auto m = metrics::NewProgramMetrics();
  auto lim = std::make_shared<processBasedLimiter>(m, trackerWithPeak(600 * kMiB), cfg, mem.source());
  std::vector<service::MemoryReservation> standby;
  for (int i = 0; i < 3; ++i) {  // 2048 - 3 * 600 - 32 MiB leaves less than 600 MiB
    auto g = lim->AdmitBrowser(tracing.Scope());
    EXPECT_TRUE(g.accepted);
    EXPECT_EQ(g.reason, kReasonSufficient);
    EXPECT_EQ(g.reservation.Held(), 600 * kMiB);
    standby.push_back(std::move(g.reservation));
  }
  auto refused = lim->AdmitBrowser(tracing.Scope());
  EXPECT_FALSE(refused.accepted);
  EXPECT_EQ(refused.reason, kReasonNoRoom);
  EXPECT_FALSE(refused.reservation);
  EXPECT_EQ(lim->Running(), 0u);
  EXPECT_EQ(lim->Reserved(), 1800 * kMiB);
  // No request was counted; the decision's span was made each time.
  EXPECT_EQ(limiterCount(*m, "accepted", kReasonSufficient), 0);
  EXPECT_EQ(limiterCount(*m, "rejected", kReasonNoRoom), 0);
  int spans = 0;
  for (const auto& s : tracing.Spans()) spans += s->name == "processBasedLimiter.canFitRequest";
  EXPECT_EQ(spans, 4);
  // A request meets the standby browsers' reservations.
  EXPECT_EQ(LimiterTestPeer::Admit(*lim, base::Context::Background()).decision.reason, kReasonNoRoom);
  standby.pop_back();
  EXPECT_TRUE(LimiterTestPeer::Admit(*lim, base::Context::Background()).taken);
  standby.clear();
  EXPECT_EQ(lim->Reserved(), 0u);

  // Without the limiter every browser fits and nothing is reserved.
  auto off = NewRateLimiter(m, nullptr, {.Disabled = true}, mem.source());
  const auto g = off->AdmitBrowser(base::Context::Background());
  EXPECT_TRUE(g.accepted);
  EXPECT_FALSE(g.reservation);
}

TEST(Limiter, DisabledPassesEverythingUntouched) {
  TracingOn tracing;
  int calls = 0;
  const auto m = metrics::NewProgramMetrics();
  auto lim = NewRateLimiter(m, nullptr, {.Disabled = true, .MaxLimit = 1}, [] {
    ADD_FAILURE() << "memory read";
    return MachineMemory{};
  });
  ASSERT_NE(dynamic_cast<noOpLimiter*>(lim.get()), nullptr);
  Handler h = lim->Limit([&](ResponseWriter& w, Request&) {
    ++calls;
    (void)w.Write("png");
  });
  for (int i = 0; i < 3; ++i) {
    ResponseRecorder w;
    Request r("GET", "/render", tracing.Scope());
    h(w, r);
    EXPECT_EQ(w.status, 200);
  }
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(tracing.Spans().empty());
  EXPECT_EQ(limiterCount(*m, "accepted", kReasonSufficient), 0);
}

TEST(Limiter, SystemMemoryReadsTheMachine) {
  const MachineMemory m = SystemMemorySource()();
  ASSERT_TRUE(m.total && m.free);
  EXPECT_GT(*m.total, 64 * kMiB);
  EXPECT_GT(*m.free, 0u);
  EXPECT_LE(*m.free, *m.total);
}

}  // namespace
}  // namespace pixtrand::api::middleware::testing
