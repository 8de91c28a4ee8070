/*
 * Checks the version text for several sets of build information, then the caching in the service
 * when many threads ask at once.
 */
#include "service/version.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace pixtrand::service {
namespace {

TEST(VersionTest, PrettyVersion) {
  struct Case {
    const char* name;
    BuildInfo info;
    const char* want;
  };
  // Settings are matched by key, so their order is free. An empty toolchain or a missing time
  // drops its whole bracketed part.
  const Case cases[] = {
      {"dirty with time and toolchain",
       {"tc1.2",
        {{"vcs.revision", "abc123"}, {"vcs.time", "2025-01-02T03:04:05Z"}, {"vcs.modified", "true"}}},
       "abc123+dirty (committed 2025-01-02T03:04:05Z) (tc1.2)"},
      {"clean", {"tc1.2", {{"vcs.revision", "abc123"}, {"vcs.modified", "false"}}}, "abc123 (tc1.2)"},
      {"modified missing means dirty", {"", {{"vcs.revision", "abc123"}}}, "abc123+dirty"},
      {"modified not exactly true", {"", {{"vcs.revision", "r"}, {"vcs.modified", "TRUE"}}}, "r"},
      {"no settings", {"tc", {}}, "<no vcs info in build>+dirty (tc)"},
  };
  for (const auto& c : cases) EXPECT_EQ(PrettyVersion(&c.info), c.want) << c.name;
  EXPECT_EQ(PrettyVersion(nullptr), "<no vcs info in build>+dirty");
}

TEST(VersionTest, ComputedOnceUnderConcurrentCalls) {
  BuildInfo info{"tc", {{"vcs.revision", "r1"}, {"vcs.modified", "false"}}};
  VersionService svc(&info);
  // Sized up front so that each thread writes only its own element and the vector never
  // reallocates.
  std::vector<const std::string*> seen(8);
  {
    // jthread joins on destruction, so closing this block guarantees that all results are written
    // before they are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &svc.GetPrettyVersion(); });
  }
  // Equal addresses show that every caller got the one cached string, not an equal copy.
  for (const auto* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(*seen[0], "r1 (tc)");
  EXPECT_EQ(svc.GetRenderVersion(), "5.0.0");
}

}  // namespace
}  // namespace pixtrand::service
