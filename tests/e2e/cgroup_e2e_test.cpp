// The admission limiter inside a real memory cgroup: the server binary run
// in a cgroup of the test's own with a memory limit weighs that limit and
// what the cgroup has left, not the host's memory; and a burst of dashboard
// renders in a 2 GiB cgroup with the default limits is admitted only as far
// as it fits: the kernel kills no process of the cgroup for memory, every
// answer is 200 or 429, and nothing is left afterwards. Skipped, with the
// reason, where no memory cgroup can be made (not root, no writable memory
// controller).
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "base/testing/eventually.h"
#include "fixture_server.h"
#include "memory_cgroup.h"
#include "process.h"
#include "render_server.h"
#include "service/machine_memory.h"

using namespace std::chrono_literals;

namespace pixtrand::e2e {
namespace {

using api::testing::HeaderOf;
using base::testing::Eventually;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

std::string flagBytes(std::string_view flag, uint64_t bytes) {
  return "--rate-limit." + std::string(flag) + "=" + std::to_string(bytes);
}

// The limiter's figures come from the cgroup: with a 1 GiB limit on a host
// with far more available, the slots follow the limit, and a headroom the
// host could give but the cgroup cannot is refused.
TEST(CgroupE2E, TheLimiterWeighsTheServersCgroup) {
  const service::MachineMemory host = service::SystemMemory().Read();
  if (!host.free || *host.free < 3 * kGiB) GTEST_SKIP() << "needs 3 GiB available on this machine";
  std::string why;
  const auto cg = MemoryCgroup::Make(1 * kGiB, &why);
  if (!cg) GTEST_SKIP() << "no memory cgroup can be made here: " << why;

  struct Case {
    std::string name;
    std::vector<std::string> flags;
    int status;  // 400: admitted, then refused by the endpoint for its encoding
    std::string result, reason;
    double total_slots;
  };
  const Case cases[] = {
      {.name = "slots from the cgroup's limit",
       .flags = {flagBytes("min-memory-per-browser", 256 * kMiB)},
       .status = 400,
       .result = "accepted",
       .reason = "sufficient memory slots exist",
       .total_slots = 4},
      {.name = "free memory is what the cgroup has left",
       .flags = {flagBytes("headroom", 1 * kGiB)},
       .status = 429,
       .result = "rejected",
       .reason = "free memory smaller than required headroom",
       .total_slots = 16},
      {.name = "room left below the limit",
       .flags = {flagBytes("min-memory-per-browser", 256 * kMiB), flagBytes("headroom", 512 * kMiB)},
       .status = 400,
       .result = "accepted",
       .reason = "sufficient memory slots exist",
       .total_slots = 4},
      {.name = "the configured maximum still caps the total",
       .flags = {flagBytes("min-memory-per-browser", 256 * kMiB), flagBytes("max-available", 512 * kMiB)},
       .status = 400,
       .result = "accepted",
       .reason = "sufficient memory slots exist",
       .total_slots = 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> flags = c.flags;
    flags.push_back("--rate-limit.min-limit=0");
    RenderServer render(flags, cg->Wrapper());
    ASSERT_TRUE(render.server->Started()) << render.server->proc->Output();
    EXPECT_NE(render.server->proc->Output().find("msg=\"rate limiter reads memory\" from=\"cgroup v" +
                                                 std::string(cg->v2() ? "2 " : "1 ") + cg->dir() + "\""),
              std::string::npos)
        << render.server->proc->Output();
    const auto reply = render.Get("/render?encoding=bogus&url=" + QueryEscape("http://127.0.0.1:1/"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), c.status) << reply->body();
    EXPECT_EQ(render.Metric("http_rate_limiter_requests_total",
                            {"result=\"" + c.result + "\"", "why=\"" + c.reason + "\""}),
              1);
    EXPECT_EQ(render.Metric("http_rate_limiter_slots", {"type=\"total\""}), c.total_slots);
  }
}

// The burst that overcommitted a 2 GiB pod: one warm-up render teaches the
// tracker a dashboard's size, then 20 dashboards at once with the default
// limits. Those that fit render, the rest get 429 at once, the kernel kills
// nothing, and every gauge is back to 0 afterwards.
TEST(CgroupE2E, ABurstOfDashboardsFitsA2GiBCgroup) {
  const service::MachineMemory host = service::SystemMemory().Read();
  if (!host.free || *host.free < 4 * kGiB) GTEST_SKIP() << "needs 4 GiB available on this machine";
  std::string why;
  const auto cg = MemoryCgroup::Make(2 * kGiB, &why);
  if (!cg) GTEST_SKIP() << "no memory cgroup can be made here: " << why;

  fixtures::FixtureServer pages;  // outside the cgroup
  RenderServer render({}, cg->Wrapper());
  ASSERT_TRUE(render.server->Started()) << render.server->proc->Output();
  const std::string target =
      "/render?encoding=png&timeout=60s&url=" + QueryEscape(pages.URL("/dashboard.html?panels=12"));

  const auto warm = render.Get(target);
  ASSERT_TRUE(warm);
  ASSERT_EQ(warm->result_int(), 200) << warm->body();
  ASSERT_TRUE(Eventually([&] { return render.Metric("process_peak_memory_avg") > 0; }));
  std::printf("warm-up render: browser peak %.0f MiB, cgroup peak usage %lld MiB\n",
              render.Metric("process_peak_memory_avg") / kMiB,
              static_cast<long long>(cg->PeakUsage() / static_cast<int64_t>(kMiB)));

  constexpr int kRequests = 20;
  std::barrier start(kRequests);
  std::atomic<int> ok{0}, busy{0};
  std::vector<std::string> other(kRequests);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kRequests; ++i) {
      clients.emplace_back([&, i] {
        RawConn conn(static_cast<uint16_t>(render.server->port), 120s);
        start.arrive_and_wait();
        const auto reply = conn.Get(target, {{"X-Auth-Token", kToken}});
        if (!reply) {
          other[i] = "no reply";
        } else if (reply->result_int() == 200 && reply->body().starts_with("\x89PNG\r\n\x1a\n")) {
          ++ok;
        } else if (reply->result_int() == 429 && HeaderOf(*reply, "Retry-After") == "5" &&
                   reply->body() == "server is too busy, try again later") {
          ++busy;
        } else {
          other[i] = std::to_string(reply->result_int()) + " " + reply->body();
        }
      });
    }
  }
  std::printf("burst of %d: %d rendered, %d answered 429; cgroup peak usage %lld MiB, OOM kills %lld\n",
              kRequests, ok.load(), busy.load(),
              static_cast<long long>(cg->PeakUsage() / static_cast<int64_t>(kMiB)),
              static_cast<long long>(cg->OOMKills()));
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(other[i], "") << "request " << i;
  EXPECT_GE(ok.load(), 1);
  EXPECT_EQ(ok.load() + busy.load(), kRequests);
  EXPECT_EQ(cg->OOMKills(), 0);
  EXPECT_TRUE(Eventually([&] { return render.Clean(); }, 20s)) << render.server->proc->Output();
}

}  // namespace
}  // namespace pixtrand::e2e
