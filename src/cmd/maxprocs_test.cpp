/*
 * Checks quota parsing and thread-count selection against small cgroup trees written to a
 * temporary directory. The first test drives CPUQuota through a table of file contents; the second
 * runs SetWorkerThreadsFromQuota repeatedly on one directory, changing the quota file and then the
 * environment. The environment variable and the worker count are shared by the whole process, so
 * the order of steps in the second test matters.
 */
#include "cmd/maxprocs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/workers.h"

namespace pixtrand::cmd {
namespace {

namespace fs = std::filesystem;

struct CgroupDir {
  CgroupDir() {
    // The process ID keeps test processes running at the same time apart. Two objects in one
    // process would share the path, so just one may live at a time.
    path = fs::temp_directory_path() / ("maxprocs-test-" + std::to_string(::getpid()));
    fs::remove_all(path);
    // An ofstream does not create directories, so cpu must exist before Write is given a v1 file
    // name.
    fs::create_directories(path / "cpu");
  }
  ~CgroupDir() { fs::remove_all(path); }
  void Write(const std::string& name, const std::string& text) { std::ofstream(path / name) << text; }
  fs::path path;
};

TEST(MaxProcsTest, QuotaFromCgroupFiles) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    double want;
    bool ok;
  };
  const Case cases[] = {
      {"v2 quota", {{"cpu.max", "150000 100000\n"}}, 1.5, true},
      {"v2 unlimited", {{"cpu.max", "max 100000\n"}}, 0, true},
      {"v2 garbage", {{"cpu.max", "lots\n"}}, 0, false},
      {"v1 quota", {{"cpu/cpu.cfs_quota_us", "400000"}, {"cpu/cpu.cfs_period_us", "100000"}}, 4, true},
      {"v1 unlimited", {{"cpu/cpu.cfs_quota_us", "-1"}, {"cpu/cpu.cfs_period_us", "100000"}}, 0, true},
      {"none", {}, 0, true},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps the files of an earlier one from being read; a leftover
    // cpu.max would hide the v1 files.
    CgroupDir dir;
    for (const auto& [name, text] : c.files) dir.Write(name, text);
    auto got = CPUQuota(dir.path.string());
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (c.ok) EXPECT_DOUBLE_EQ(*got, c.want) << c.name;
  }
}

TEST(MaxProcsTest, SetsCountWithFloorOfTwoAndHonoursEnvironment) {
  CgroupDir dir;
  std::vector<std::string> messages;
  auto logf = [&](const std::string& m) { messages.push_back(m); };
  ::unsetenv(kWorkerThreadsEnv);
  // Half a CPU rounds down to 0, so the result of 2 comes from the minimum.
  dir.Write("cpu.max", "50000 100000");
  ASSERT_TRUE(SetWorkerThreadsFromQuota(logf, dir.path.string()));
  EXPECT_EQ(base::WorkerThreads(), 2);
  dir.Write("cpu.max", "370000 100000");
  ASSERT_TRUE(SetWorkerThreadsFromQuota(logf, dir.path.string()));
  EXPECT_EQ(base::WorkerThreads(), 3);
  ::setenv(kWorkerThreadsEnv, "7", 1);
  // cpu.max still says 3.7 CPUs, so 7 shows that the environment wins.
  ASSERT_TRUE(SetWorkerThreadsFromQuota(logf, dir.path.string()));
  EXPECT_EQ(base::WorkerThreads(), 7);
  ::setenv(kWorkerThreadsEnv, "seven", 1);
  EXPECT_FALSE(SetWorkerThreadsFromQuota(logf, dir.path.string()));
  ::unsetenv(kWorkerThreadsEnv);
  // The three successful calls log one message each; the refused "seven" returns before logging.
  EXPECT_EQ(messages.size(), 3u);
  base::SetWorkerThreads(0);
}

}  // namespace
}  // namespace pixtrand::cmd
