// The admission limiter inside a real memory cgroup: the server binary run
// in a cgroup of the test's own with a memory limit weighs that limit and
// what the cgroup has left, not the host's memory. Skipped, with the
// reason, where no memory cgroup can be made (not root, no writable memory
// controller).
#include <gtest/gtest.h>

#include "memory_cgroup.h"
#include "process.h"
#include "render_server.h"
#include "service/machine_memory.h"

using namespace std::chrono_literals;

namespace pixtrand::e2e {
namespace {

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

}  // namespace
}  // namespace pixtrand::e2e
