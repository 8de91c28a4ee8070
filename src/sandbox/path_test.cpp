/*
 * Pins the path helpers' text results with fixed inputs, touching no file system, and checks
 * anyMount from fs.h here too, as it compares cleaned paths and needs no namespaces.
 */
#include "sandbox/path.h"

#include <gtest/gtest.h>

#include "sandbox/fs.h"

namespace pixtrand::sandbox {
namespace {

TEST(PathTest, CleanResolvesLexically) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},         {"/", "/"},   {"//proc", "/proc"},    {"/proc/", "/proc"}, {"/a/./b", "/a/b"},
      {"/a/../b", "/b"}, {"/..", "/"}, {"/../a/..//b/", "/b"}, {"a/../..", ".."},   {"../a/../b", "../b"},
      {"a//b/.", "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// An absolute second path is appended, not substituted, and ".." parts can climb out of the first
// path but stop at the root: "/r" with "../../x" is "/x".
TEST(PathTest, JoinPutsAbsolutePartsBelowTheFirst) {
  EXPECT_EQ(JoinPath("/root/new", "/usr/bin"), "/root/new/usr/bin");
  EXPECT_EQ(JoinPath("/root/new", "proc"), "/root/new/proc");
  EXPECT_EQ(JoinPath("/", "/../etc"), "/etc");
  EXPECT_EQ(JoinPath("/r", "../../x"), "/x");
  EXPECT_EQ(DirPath("/usr/bin"), "/usr");
  EXPECT_EQ(DirPath("/bin"), "/");
}

TEST(PathTest, RelativeFromLinkDirectory) {
  EXPECT_EQ(RelPath("/", "/usr/bin").value(), "usr/bin");
  EXPECT_EQ(RelPath("/a/b", "/a/c/d").value(), "../c/d");
  EXPECT_EQ(RelPath("/a", "/a").value(), ".");
  // One absolute and one relative path have no known relation, so an error is expected.
  EXPECT_FALSE(RelPath("/a", "b").has_value());
}

TEST(PathTest, AnyMountComparesCleanedDestinations) {
  // "/procs" shares a text prefix with "/proc" and "/proc/sys" lies below it, so both would expose
  // a prefix comparison.
  const struct {
    const char* destination;
    bool want;
  } cases[] = {{"/proc", true}, {"/proc/", true}, {"//proc", true}, {"/proc/sys", false}, {"/procs", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(anyMount({{"/data", c.destination, false}}, "/proc"), c.want) << c.destination;
  }
  EXPECT_FALSE(anyMount({}, "/proc"));
}

}  // namespace
}  // namespace pixtrand::sandbox
