// SystemMemory against files: /proc/meminfo samples and cgroup v2 and v1
// trees laid out in a temporary directory the way the kernel shows them,
// and a read of the real machine.
#include "service/machine_memory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/temp_dir.h"
#include "service/testing/machine_memory_peer.h"

namespace pixtrand::service {
namespace {

// The shift is done on a uint64_t because the byte counts built from these units pass 32 bits: 8 *
// kGiB is 8589934592.
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// Takes bytes and prints whole kB, which MeminfoField multiplies by 1024 again, so an argument
// must be a multiple of 1024 to come back unchanged: 8 GiB is printed as 8388608 kB and reads as 8
// GiB. MemFree stands before MemAvailable, as in the kernel's file, so a reader has to pick the
// line by its name.
std::string meminfo(uint64_t total, uint64_t free, uint64_t available) {
  return "MemTotal:       " + std::to_string(total / 1024) +
         " kB\nMemFree:        " + std::to_string(free / 1024) +
         " kB\nMemAvailable:   " + std::to_string(available / 1024) +
         " kB\nBuffers:          123456 kB\nCached:         9876543 kB\n";
}

// One line of /proc/self/mountinfo. root is the fourth field and point the fifth; the file system
// type, the source and the super options follow the lone dash, after an optional field (shared:9).
// For a v1 hierarchy the super options name its controllers, which tells the memory mount from the
// cpu one. point must be given escaped, as the kernel writes it: a space is \040.
std::string mountLine(std::string_view root, std::string_view point, std::string_view fstype,
                      std::string_view options) {
  return "35 24 0:30 " + std::string(root) + " " + std::string(point) +
         " rw,nosuid,nodev,noexec,relatime shared:9 - " + std::string(fstype) + " " + std::string(fstype) +
         " " + std::string(options) + "\n";
}

// The mounts of a host like the development machine: a v2 hierarchy without
// the memory controller and v1 hierarchies beside it.
const std::string kHybridMounts = "22 1 252:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n" +
                                  mountLine("/", "/sys/fs/cgroup/unified", "cgroup2", "rw,nsdelegate") +
                                  mountLine("/", "/sys/fs/cgroup/cpu", "cgroup", "rw,cpu") +
                                  mountLine("/", "/sys/fs/cgroup/memory", "cgroup", "rw,memory");
// The mount root is "/", so a cgroup's path is appended whole to the mount point:
// /kubepods/pod1/ctr becomes /sys/fs/cgroup/kubepods/pod1/ctr.
const std::string kV2Mounts =
    "22 1 252:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n" +
    mountLine("/", "/sys/fs/cgroup", "cgroup2", "rw,nsdelegate,memory_recursiveprot");

// Only inactive_file varies, because it is the one line the free figure depends on. The lines
// around it hold other small values, so a wrong line taken for it changes the result.
std::string v2Stat(uint64_t inactive_file) {
  return "anon 1000\nfile 2000\nkernel 300\nactive_anon 10\ninactive_anon 20\nactive_file "
         "30\ninactive_file " +
         std::to_string(inactive_file) + "\nunevictable 0\n";
}
// The two figures are separate arguments so that a case can tell which one was used. inactive_file
// comes first in the text, so taking the first line that ends in that name would give the wrong
// one.
std::string v1Stat(uint64_t inactive_file, uint64_t total_inactive_file) {
  return "cache 100\nrss 200\ninactive_anon 1\nactive_anon 2\ninactive_file " +
         std::to_string(inactive_file) +
         "\nactive_file 3\nhierarchical_memory_limit 9223372036854771712\ntotal_cache "
         "100\ntotal_inactive_file " +
         std::to_string(total_inactive_file) + "\ntotal_active_file 3\n";
}
// The content of a cgroup file that holds a single number, with the newline the kernel ends it
// with.
std::string n(uint64_t v) { return std::to_string(v) + "\n"; }

// This is 2^63 less 4096, the largest signed 64-bit value rounded down to a 4 KiB page.
constexpr char kV1NoLimit[] = "9223372036854771712\n";

using Files = std::map<std::string, std::string>;  // path below the root: content

// MemFree (100 MiB) and MemAvailable (6 GiB) lie far apart on purpose: a free figure taken from
// the wrong line cannot pass.
const std::string kHost = meminfo(8 * kGiB, 100 * kMiB, 6 * kGiB);

// A machine whose process runs in the cgroup of the given lines of
// /proc/self/cgroup below the given mounts, with that cgroup's files (by
// name, in dir) and the host's meminfo (none when nullopt).
Files inCgroup(std::string_view self, const std::string& mounts, const std::string& dir, const Files& cgroup,
               const std::optional<std::string>& host) {
  // Keys start with a slash and are later appended to the temporary directory, which stands in for
  // the root of the file system.
  Files files = {{"/proc/self/cgroup", std::string(self)}, {"/proc/self/mountinfo", mounts}};
  // Without this entry the file does not exist at all, which makes both host figures unknown
  // rather than 0.
  if (host) files["/proc/meminfo"] = *host;
  for (const auto& [name, content] : cgroup) files[dir + "/" + name] = content;
  return files;
}
// Must stay equal to the mount point in kV2Mounts followed by the path inPod puts into
// /proc/self/cgroup; otherwise the files are laid out where the lookup does not go.
constexpr char kPod[] = "/sys/fs/cgroup/kubepods/pod1/ctr";
// Likewise the memory mount point of kHybridMounts followed by the path in inV1.
constexpr char kV1Dir[] = "/sys/fs/cgroup/memory/process_api/abc";
// In the v2 container cgroup kPod.
Files inPod(const Files& cgroup, const std::optional<std::string>& host = kHost) {
  // A v2 line has hierarchy number 0 and an empty controller list, hence the two colons in a row.
  return inCgroup("0::/kubepods/pod1/ctr\n", kV2Mounts, kPod, cgroup, host);
}
// In the v1 memory cgroup kV1Dir, beside a v2 hierarchy without the memory
// controller.
Files inV1(const Files& cgroup) {
  // Both hierarchies are offered. No memory files are laid out below the unified mount, so the
  // lookup has to pass over v2 and take the line that names the memory controller.
  return inCgroup("4:memory:/process_api/abc\n0::/\n", kHybridMounts, kV1Dir, cgroup, kHost);
}

// Each case is written out as a tree of its own, read through a SystemMemory rooted there, and
// compared in source, directory and both figures. Where the case allows it, meminfo is then
// rewritten and read again through the same object.
TEST(SystemMemory, ReadsFilesLaidOutLikeTheKernels) {
  const std::string& host = kHost;
  const std::string v1 = std::string(kV1Dir) + "/";
  // A case that leaves out total or free expects nullopt, which is not the same as .free = 0. An
  // empty dir means that no cgroup was found.
  struct Case {
    std::string name;
    Files files;
    SystemMemory::Source source;
    std::string dir;  // below the root
    std::optional<uint64_t> total, free;
  };
  // Free is min(MemAvailable, limit - max(usage - cache, 0)), the difference also kept at 0 or
  // above. First v2 limit: 2048 - (1536 - 512) = 1024 MiB. v1 beside v2: 2048 - (1800 - 300) = 548
  // MiB, where inactive_file would have given 348. Cache above usage: 100 - 200 must become 0, not
  // wrap around as unsigned, so the whole 2 GiB is free. A missing usage drops the cgroup from the
  // free figure only: total stays 2 GiB while free is the host's 6 GiB.
  const Case cases[] = {
      {.name = "host: MemAvailable, not MemFree",
       .files = {{"/proc/meminfo", host},
                 {"/proc/self/cgroup", "0::/\n"},
                 {"/proc/self/mountinfo", kV2Mounts}},
       .source = SystemMemory::Source::kHost,
       .total = 8 * kGiB,
       .free = 6 * kGiB},
      {.name = "v2 limit set: limit less usage less inactive file cache",
       .files = inPod({{"memory.max", n(2 * kGiB)},
                       {"memory.current", n(1536 * kMiB)},
                       {"memory.stat", v2Stat(512 * kMiB)}}),
       .source = SystemMemory::Source::kCgroupV2,
       .dir = kPod,
       .total = 2 * kGiB,
       .free = 1 * kGiB},
      {.name = "v2 limit max: the host's figures",
       .files = inPod({{"memory.max", "max\n"}, {"memory.current", n(7 * kGiB)}, {"memory.stat", v2Stat(0)}}),
       .source = SystemMemory::Source::kCgroupV2,
       .dir = kPod,
       .total = 8 * kGiB,
       .free = 6 * kGiB},
      {.name = "v2 usage above the limit: nothing free, and known",
       .files = inPod(
           {{"memory.max", n(2 * kGiB)}, {"memory.current", n(2 * kGiB + 4096)}, {"memory.stat", v2Stat(0)}}),
       .source = SystemMemory::Source::kCgroupV2,
       .dir = kPod,
       .total = 2 * kGiB,
       .free = 0},
      {.name = "v2 cache above usage counts as nothing used",
       .files = inPod({{"memory.max", n(2 * kGiB)},
                       {"memory.current", n(100 * kMiB)},
                       {"memory.stat", v2Stat(200 * kMiB)}}),
       .source = SystemMemory::Source::kCgroupV2,
       .dir = kPod,
       .total = 2 * kGiB,
       .free = 2 * kGiB},
      {.name = "v2 without memory.current: the host's free figure",
       .files = inPod({{"memory.max", n(2 * kGiB)}, {"memory.stat", v2Stat(0)}}),
       .source = SystemMemory::Source::kCgroupV2,
       .dir = kPod,
       .total = 2 * kGiB,
       .free = 6 * kGiB},
      {.name = "v2 without memory.stat: no cache counts as reclaimable",
       .files = inPod({{"memory.max", n(2 * kGiB)}, {"memory.current", n(1536 * kMiB)}}),
       .source = SystemMemory::Source::kCgroupV2,
       .dir = kPod,
       .total = 2 * kGiB,
       .free = 512 * kMiB},
      {.name = "v2 in a cgroup namespace: the mount is the cgroup",
       .files = {{"/proc/meminfo", host},
                 {"/proc/self/cgroup", "0::/\n"},
                 {"/proc/self/mountinfo", kV2Mounts},
                 {"/sys/fs/cgroup/memory.max", n(4 * kGiB)},
                 {"/sys/fs/cgroup/memory.current", n(1 * kGiB)},
                 {"/sys/fs/cgroup/memory.stat", v2Stat(0)}},
       .source = SystemMemory::Source::kCgroupV2,
       .dir = "/sys/fs/cgroup",
       .total = 4 * kGiB,
       .free = 3 * kGiB},
      {.name = "the host has less left than the cgroup",
       .files =
           inPod({{"memory.max", n(2 * kGiB)}, {"memory.current", n(1 * kGiB)}, {"memory.stat", v2Stat(0)}},
                 meminfo(8 * kGiB, 10 * kMiB, 500 * kMiB)),
       .source = SystemMemory::Source::kCgroupV2,
       .dir = kPod,
       .total = 2 * kGiB,
       .free = 500 * kMiB},
      {.name = "a limit above the host's memory",
       .files =
           inPod({{"memory.max", n(64 * kGiB)}, {"memory.current", n(1 * kGiB)}, {"memory.stat", v2Stat(0)}}),
       .source = SystemMemory::Source::kCgroupV2,
       .dir = kPod,
       .total = 8 * kGiB,
       .free = 6 * kGiB},
      {.name = "v1 where v2 has no memory controller; total_inactive_file",
       .files = {{"/proc/meminfo", host},
                 {"/proc/self/cgroup", "9:name=systemd:/\n4:memory:/process_api/abc\n1:cpu:/\n0::/\n"},
                 {"/proc/self/mountinfo", kHybridMounts},
                 {"/sys/fs/cgroup/unified/cgroup.procs", ""},
                 {v1 + "memory.limit_in_bytes", n(2 * kGiB)},
                 {v1 + "memory.usage_in_bytes", n(1800 * kMiB)},
                 {v1 + "memory.stat", v1Stat(100 * kMiB, 300 * kMiB)}},
       .source = SystemMemory::Source::kCgroupV1,
       .dir = kV1Dir,
       .total = 2 * kGiB,
       .free = 548 * kMiB},
      {.name = "v1 without a limit",
       .files = inV1({{"memory.limit_in_bytes", kV1NoLimit},
                      {"memory.usage_in_bytes", n(7 * kGiB)},
                      {"memory.stat", v1Stat(0, 0)}}),
       .source = SystemMemory::Source::kCgroupV1,
       .dir = kV1Dir,
       .total = 8 * kGiB,
       .free = 6 * kGiB},
      {.name = "v1 usage above the limit",
       .files = inV1({{"memory.limit_in_bytes", n(1 * kGiB)},
                      {"memory.usage_in_bytes", n(3 * kGiB)},
                      {"memory.stat", v1Stat(0, 1 * kGiB)}}),
       .source = SystemMemory::Source::kCgroupV1,
       .dir = kV1Dir,
       .total = 1 * kGiB,
       .free = 0},
      {.name = "v1 of an older kernel: inactive_file only",
       .files = inV1({{"memory.limit_in_bytes", n(2 * kGiB)},
                      {"memory.usage_in_bytes", n(1 * kGiB)},
                      {"memory.stat", "cache 1\ninactive_file " + std::to_string(256 * kMiB) + "\n"}}),
       .source = SystemMemory::Source::kCgroupV1,
       .dir = kV1Dir,
       .total = 2 * kGiB,
       .free = 1280 * kMiB},
      {.name = "v1 in a container without a cgroup namespace: the mount shows the cgroup",
       .files = {{"/proc/meminfo", host},
                 {"/proc/self/cgroup", "7:cpuacct,memory:/docker/abc\n"},
                 {"/proc/self/mountinfo",
                  mountLine("/docker/abc", "/sys/fs/cgroup/memory", "cgroup", "ro,cpuacct,memory")},
                 {"/sys/fs/cgroup/memory/memory.limit_in_bytes", n(1 * kGiB)},
                 {"/sys/fs/cgroup/memory/memory.usage_in_bytes", n(256 * kMiB)},
                 {"/sys/fs/cgroup/memory/memory.stat", v1Stat(0, 0)}},
       .source = SystemMemory::Source::kCgroupV1,
       .dir = "/sys/fs/cgroup/memory",
       .total = 1 * kGiB,
       .free = 768 * kMiB},
      {.name = "an escaped mount point",
       .files = {{"/proc/meminfo", host},
                 {"/proc/self/cgroup", "0::/a\n"},
                 {"/proc/self/mountinfo", mountLine("/", "/cg\\040root", "cgroup2", "rw")},
                 {"/cg root/a/memory.max", n(1 * kGiB)},
                 {"/cg root/a/memory.current", n(0)},
                 {"/cg root/a/memory.stat", v2Stat(0)}},
       .source = SystemMemory::Source::kCgroupV2,
       .dir = "/cg root/a",
       .total = 1 * kGiB,
       .free = 1 * kGiB},
      {.name = "a mount that does not show this cgroup",
       .files = {{"/proc/meminfo", host},
                 {"/proc/self/cgroup", "0::/ab\n"},
                 {"/proc/self/mountinfo", mountLine("/a", "/sys/fs/cgroup", "cgroup2", "rw")},
                 {"/sys/fs/cgroup/memory.max", n(1 * kGiB)},
                 {"/sys/fs/cgroup/b/memory.max", n(1 * kGiB)}},
       .source = SystemMemory::Source::kHost,
       .total = 8 * kGiB,
       .free = 6 * kGiB},
      {.name = "an unreadable limit: the host's figures",
       .files = inPod({{"memory.max", "lots\n"}, {"memory.current", n(1 * kGiB)}}),
       .source = SystemMemory::Source::kCgroupV2,
       .dir = kPod,
       .total = 8 * kGiB,
       .free = 6 * kGiB},
      {.name = "no meminfo: the cgroup's figures alone",
       .files =
           inPod({{"memory.max", n(2 * kGiB)}, {"memory.current", n(1 * kGiB)}, {"memory.stat", v2Stat(0)}},
                 std::nullopt),
       .source = SystemMemory::Source::kCgroupV2,
       .dir = kPod,
       .total = 2 * kGiB,
       .free = 1 * kGiB},
      {.name = "a meminfo without MemAvailable: free unknown",
       .files = {{"/proc/meminfo", "MemTotal: 1048576 kB\nMemFree: 4 kB\n"}},
       .source = SystemMemory::Source::kHost,
       .total = 1 * kGiB},
      {.name = "nothing to read", .files = {}, .source = SystemMemory::Source::kHost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case, so that a file left by an earlier one cannot stand in for a file
    // this case means to be absent.
    auto dir = base::TempDir::Make("memory-");
    // Has to come before the first use of dir->path(). A failure here ends the whole test, not
    // just this case.
    ASSERT_TRUE(dir) << dir.error().Message();
    for (const auto& [path, content] : c.files) {
      // Joined as strings, not with the path operator /, which discards its left side when the
      // right one is absolute: the result would be the real /proc/meminfo.
      const std::filesystem::path file = dir->path() + path;
      std::filesystem::create_directories(file.parent_path());
      // The temporary stream is closed, and so flushed, at the end of this statement; the content
      // is on file before SystemMemory opens it.
      std::ofstream(file) << content;
    }
    // Made only after all files are written, since the constructor looks up the cgroup and opens
    // the files just once.
    const SystemMemory mem(dir->path());
    // The source is private and has no getter, so the test goes through the friend struct.
    EXPECT_EQ(SystemMemoryTestPeer::SourceOf(mem), c.source);
    // The directory includes the root prefix. When no cgroup is found it is empty, not the bare
    // root.
    EXPECT_EQ(mem.CgroupDir(), c.dir.empty() ? "" : dir->path() + c.dir);
    const MachineMemory got = mem.Read();
    // Optionals are compared whole: a nullopt equals only nullopt, so a figure that became unknown
    // cannot pass for 0, nor a 0 for unknown.
    EXPECT_EQ(got.total, c.total);
    EXPECT_EQ(got.free, c.free);
    // The files stay open: a later read sees what they hold then.
    if (c.source != SystemMemory::Source::kHost && c.files.count("/proc/meminfo") != 0) {
      // Opening the stream truncates the existing file in place, so the descriptor held by mem
      // sees the new text. Replacing the file by a rename would leave mem reading the old one.
      // Cases without a meminfo are left out because mem had none to open.
      std::ofstream(dir->path() + "/proc/meminfo") << meminfo(8 * kGiB, 0, 1 * kMiB);
      // With 1 MiB available on the host, a cgroup that had 1 GiB left now gives 1 MiB, while one
      // above its limit still gives 0.
      EXPECT_EQ(mem.Read().free,
                c.free ? std::optional<uint64_t>(std::min(*c.free, 1 * kMiB)) : std::nullopt);
    }
  }
}

// Every text goes through both parsers, and at most one of them accepts it: a stat line has no
// colon and no unit, a meminfo line needs both.
TEST(SystemMemory, Fields) {
  struct Case {
    std::string_view text, name;
    std::optional<uint64_t> stat, meminfo;
  };
  // The name must match from the start of a line to its end: total_inactive_file and
  // inactive_file_x are not inactive_file. A last line without a newline still counts. 2048 kB
  // gives 2097152 bytes, and a kB figure that no longer fits 64 bits once multiplied by 1024 gives
  // nullopt instead of a wrapped value.
  const Case cases[] = {
      {"inactive_file 42\n", "inactive_file", 42, std::nullopt},
      {"total_inactive_file 7\ninactive_file 42", "inactive_file", 42, std::nullopt},
      {"inactive_file_x 7\n", "inactive_file", std::nullopt, std::nullopt},
      {"inactive_file lots\n", "inactive_file", std::nullopt, std::nullopt},
      {"MemAvailable:    2048 kB\n", "MemAvailable", std::nullopt, 2048 * 1024},
      {"MemAvailableX:   2048 kB\nMemAvailable: 1 kB\n", "MemAvailable", std::nullopt, 1024},
      {"MemAvailable:    2048\n", "MemAvailable", std::nullopt, std::nullopt},
      {"MemAvailable: 18446744073709551615 kB\n", "MemAvailable", std::nullopt, std::nullopt},
      {"", "MemAvailable", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StatField(c.text, c.name), c.stat);
    EXPECT_EQ(MeminfoField(c.text, c.name), c.meminfo);
  }
}

// Pure string work: no file is touched, so the paths need not exist.
TEST(SystemMemory, CgroupDirBelowMount) {
  struct Case {
    std::string_view path, root, point;
    std::optional<std::string> dir;
  };
  // The mount root is taken off the front of the path and the rest is put behind the mount point:
  // /docker/abc/x less /docker/abc leaves /x, hence /m/x. The match must end at a path component,
  // or the sibling /docker/abcd would be read as a part of /docker/abc. A path equal to the mount
  // root gives the mount point itself, with no slash added.
  const Case cases[] = {
      {"/", "/", "/sys/fs/cgroup", "/sys/fs/cgroup"},
      {"/a/b", "/", "/sys/fs/cgroup", "/sys/fs/cgroup/a/b"},
      {"/docker/abc", "/docker/abc", "/sys/fs/cgroup/memory", "/sys/fs/cgroup/memory"},
      {"/docker/abc/x", "/docker/abc", "/m", "/m/x"},
      {"/docker/abcd", "/docker/abc", "/m", std::nullopt},
      {"/", "/docker/abc", "/m", std::nullopt},
      {"relative", "/", "/m", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " below " + std::string(c.root));
    EXPECT_EQ(CgroupDirBelowMount(c.path, c.root, c.point), c.dir);
  }
}

// Uses the default root, so the result depends on where the test runs; it checks only relations
// that a working machine should satisfy.
TEST(SystemMemory, ReadsTheMachine) {
  const SystemMemory mem;
  const MachineMemory m = mem.Read();
  // Both figures are asserted, not just expected, because the lines below dereference them.
  ASSERT_TRUE(m.total);
  ASSERT_TRUE(m.free);
  EXPECT_GT(*m.total, 64 * kMiB);
  EXPECT_GT(*m.free, 0u);
  // Holds when the cgroup's usage can be read: free is then at most MemAvailable and at most the
  // limit. With a limit but no usage, free is the host's figure and may exceed total, as in the
  // case without memory.current.
  EXPECT_LE(*m.free, *m.total);
  // The casts match %llu on platforms where uint64_t is unsigned long. The division rounds down to
  // whole MiB.
  std::printf("memory figures from %s: total %llu MiB, free %llu MiB\n", mem.Describe().c_str(),
              static_cast<unsigned long long>(*m.total / kMiB),
              static_cast<unsigned long long>(*m.free / kMiB));
}

}  // namespace
}  // namespace pixtrand::service
