/*
 * Checks the sandbox view with real mounts made in a forked child, since mounting and changing the
 * root in the test process itself would affect the tests after it. The child looks around from
 * inside the view and reports its findings with Emit; the parent matches the collected text,
 * because a gtest failure recorded in the child's memory would be lost there. Temporary
 * directories are created before the fork, so both sides know their paths and the parent can look
 * at what the child left in them once its mounts are gone.
 */
#include "sandbox/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sandbox/ns_test_util.h"

namespace pixtrand::sandbox {
namespace {

using testing::Emit;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunInNamespaces;
using testing::TempDir;

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The stream is a temporary that closes at the end of its statement, so the content is written
// before chmod, which sets the exact mode whatever the umask is.
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path) << content;
  ::chmod(path.c_str(), mode);
}

// Uses lstat, so a link counts as present even when its target is not in the view; any lstat
// failure counts as absent.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string linkTarget(const std::string& path) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "(not a link)" : std::string(buf, static_cast<size_t>(n));
}

// "ok" when a new file may be written at path, else the errno text.
std::string tryWrite(const std::string& path) {
  // O_CREAT makes a missing file, so on a read-only mount it is open that fails, with the text
  // "Read-only file system" that the tests look for.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return std::strerror(errno);
  const bool ok = ::write(fd, "x", 1) == 1;
  ::close(fd);
  return ok ? "ok" : std::strerror(errno);
}

// tryWrite of a file that must not stay behind when the write succeeds (it
// would be on the host).
std::string tryWriteProbe(const std::string& path) {
  std::string result = tryWrite(path);
  if (result == "ok") ::unlink(path.c_str());
  return result;
}

// "ok" when the existing file at path may be opened for writing; it is not
// changed.
std::string tryOpenForWriting(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  return "ok";
}

// Counts the numeric names in /proc, one for each process visible there; -1 when /proc cannot be
// opened.
int countProcesses() {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') ++n;
  }
  ::closedir(d);
  return n;
}

// Called in the child after the root switch it describes the view's entry, in the parent the
// host's, so comparing both results shows whether the link was reproduced with the same text.
std::string hostLinkOr(const std::string& path, const std::string& otherwise) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return linkTarget(path);
  return otherwise;
}

class NamespaceFSTest : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so machines that refuse user namespaces
  // report skipped tests, not failures.
  void SetUp() override {
    std::string reason;
    if (!testing::UserNamespacesAvailable(&reason)) GTEST_SKIP() << reason;
  }
};

TEST_F(NamespaceFSTest, ViewHoldsOnlyTheBaseDirectoriesProcAndTheMounts) {
  TempDir root, tmp, files;
  // Mode 0640 differs from writeFile's default 0644, so the permission check at the end can tell a
  // copied mode from a default one.
  writeFile(files.path() + "/secret.conf", "value\n", 0640);
  const std::vector<BindMount> mounts = {
      {files.path() + "/secret.conf", "/srv/deep/secret.conf", false},
      {tmp.path(), "/tmp", true},
  };
  auto result = RunInNamespaces(true, [&] {
    if (auto st = SetupFS({}, root.path(), mounts); !st) {
      Emit("setup failed: " + st.error().Message());
      return 1;
    }
    char cwd[PATH_MAX];
    Emit(std::string("cwd=") + (::getcwd(cwd, sizeof cwd) ? cwd : "?"));
    for (const char* p : {"/root", "/run", "/sys", "/mnt", "/.old_root", "/work"}) {
      Emit(std::string(p) + (exists(p) ? " present" : " absent"));
    }
    Emit("bin=" + hostLinkOr("/bin", "dir"));
    Emit("lib=" + hostLinkOr("/lib", "dir"));
    Emit(std::string("sh=") + (::access("/bin/sh", X_OK) == 0 ? "runnable" : std::strerror(errno)));
    // The body is process 1 of a new PID namespace, so a fresh procfs lists it alone and the count
    // is 1; the host's /proc would show more.
    Emit("processes=" + std::to_string(countProcesses()));
    Emit("etc=" + tryWriteProbe("/etc/.pixtrand-sandbox-test"));
    Emit("usr=" + tryWriteProbe("/usr/.pixtrand-sandbox-test"));
    // This mount is writable and its source is a directory on the host, so the marker outlives the
    // child and the parent reads "x" from it below.
    Emit("tmp=" + tryWrite("/tmp/marker"));
    Emit("secret=" + readFile("/srv/deep/secret.conf"));
    Emit("secret-write=" + tryOpenForWriting("/srv/deep/secret.conf"));
    return 0;
  });
  ASSERT_EQ(result.exit_code, 0) << result.output;
  const std::string& out = result.output;
  // The newline in the pattern pins the whole value: "cwd=/" alone would also match any other
  // absolute directory.
  EXPECT_THAT(out, HasSubstr("cwd=/\n"));
  for (const char* p : {"/root", "/run", "/sys", "/mnt", "/.old_root", "/work"}) {
    EXPECT_THAT(out, HasSubstr(std::string(p) + " absent\n"));
  }
  // Links among the base directories look as on the host.
  EXPECT_THAT(out, HasSubstr("bin=" + hostLinkOr("/bin", "dir") + "\n"));
  EXPECT_THAT(out, HasSubstr("lib=" + hostLinkOr("/lib", "dir") + "\n"));
  EXPECT_THAT(out, HasSubstr("sh=runnable\n"));
  EXPECT_THAT(out, HasSubstr("processes=1\n"));
  EXPECT_THAT(out, HasSubstr("etc=Read-only file system\n"));
  EXPECT_THAT(out, HasSubstr("usr=Read-only file system\n"));
  EXPECT_THAT(out, HasSubstr("tmp=ok\n"));
  EXPECT_THAT(out, HasSubstr("secret=value\n\n"));
  EXPECT_THAT(out, HasSubstr("secret-write=Read-only file system\n"));
  EXPECT_EQ(readFile(tmp.path() + "/marker"), "x");

  // The mount point of the single file was made on the host with the
  // source's permission bits.
  struct stat st;
  ASSERT_EQ(::stat((root.path() + "/srv/deep/secret.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The file holds "value" only through the child's bind mount; outside that namespace the parent
  // sees the empty mount point.
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(NamespaceFSTest, CallersProcMountReplacesTheFreshProcfs) {
  for (const char* destination : {"/proc", "/proc/", "//proc"}) {
    // Each spelling gets new directories, so mount points left under root by one round cannot
    // affect the next.
    TempDir root, tmp, fake_proc;
    writeFile(fake_proc.path() + "/marker", "mine");
    const std::vector<BindMount> mounts = {{fake_proc.path(), destination, false},
                                           {tmp.path(), "/tmp", true}};
    auto result = RunInNamespaces(true, [&] {
      if (auto st = SetupFS({}, root.path(), mounts); !st) {
        Emit("setup failed: " + st.error().Message());
        return 1;
      }
      Emit("marker=" + readFile("/proc/marker"));
      return 0;
    });
    EXPECT_EQ(result.exit_code, 0) << destination << ": " << result.output;
    EXPECT_THAT(result.output, HasSubstr("marker=mine")) << destination;
  }
}

TEST_F(NamespaceFSTest, HostProcIsBoundWhenAFreshOneIsRefused) {
  // Without a PID namespace of its own the process may not mount procfs.
  TempDir root, tmp;
  auto result = RunInNamespaces(false, [&] {
    if (auto st = SetupFS({}, root.path(), {{tmp.path(), "/tmp", true}}); !st) {
      Emit("setup failed: " + st.error().Message());
      return 1;
    }
    Emit("init=" + std::string(exists("/proc/1") ? "visible" : "absent"));
    // The parent is blocked reading the pipe while this child runs, so the shared PID namespace
    // holds at least two processes.
    Emit("many=" + std::string(countProcesses() > 1 ? "yes" : "no"));
    return 0;
  });
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_THAT(
      result.output,
      HasSubstr("level=WARN msg=\"mounting new procfs not permitted, will attempt to bind-mount existing "
                "/proc\""));
  EXPECT_THAT(result.output, HasSubstr("init=visible"));
  EXPECT_THAT(result.output, HasSubstr("many=yes"));
}

TEST_F(NamespaceFSTest, MissingBaseDirectoriesAreSkippedAndRelativeLinksResolved) {
  // A host with merged /usr and without lib, lib64, var, home, opt or dev.
  TempDir base, root;
  ASSERT_EQ(::mkdir((base.path() + "/usr").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((base.path() + "/usr/bin").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((base.path() + "/etc").c_str(), 0755), 0);
  writeFile(base.path() + "/usr/bin/tool", "tool");
  ASSERT_EQ(::symlink("usr/bin", (base.path() + "/bin").c_str()), 0);
  auto result = RunInNamespaces(true, [&] {
    if (auto st = setupFSFrom({}, base.path(), root.path(), {}); !st) {
      Emit("setup failed: " + st.error().Message());
      return 1;
    }
    // The view's link is relative to its root: with base at /tmp/b, /bin reads tmp/b/usr/bin,
    // which is the expected text once substr(1) drops the leading slash.
    Emit("bin=" + linkTarget("/bin"));
    Emit("tool=" + readFile("/bin/tool"));
    Emit(std::string("lib64 ") + (exists("/lib64") ? "present" : "absent"));
    Emit(std::string("etc ") + (exists("/etc") ? "present" : "absent"));
    return 0;
  });
  ASSERT_EQ(result.exit_code, 0) << result.output;
  const std::string& out = result.output;
  for (const char* name : {"lib", "lib64", "var", "home", "opt", "dev"}) {
    EXPECT_THAT(out, HasSubstr("level=DEBUG msg=\"bind mount skipped, path does not exist\" path=" +
                               std::string(name) + "\n"));
  }
  EXPECT_THAT(out, Not(HasSubstr("path=usr\n")));
  // The link's target is bound at its own place, so the relative link
  // resolves inside the view.
  EXPECT_THAT(out, HasSubstr("bin=" + base.path().substr(1) + "/usr/bin\n"));
  EXPECT_THAT(out, HasSubstr("tool=tool\n"));
  EXPECT_THAT(out, HasSubstr("lib64 absent\n"));
  EXPECT_THAT(out, HasSubstr("etc present\n"));
}

TEST_F(NamespaceFSTest, ChrootFallsBackWhenPivotRootIsRefused) {
  TempDir outer;
  ASSERT_EQ(::mkdir((outer.path() + "/newroot").c_str(), 0755), 0);
  writeFile(outer.path() + "/newroot/marker", "inside");
  auto result = RunInNamespaces(false, [&] {
    // pivot_root refuses a process whose root is not a mount point.
    if (::chroot(outer.path().c_str()) != 0 || ::chdir("/") != 0) return 2;
    // Unqualified, this is the sandbox's own chroot; the ::chroot above is the system call that
    // prepares the refusal.
    if (auto st = chroot("/newroot"); !st) {
      Emit("chroot failed: " + st.error().Message());
      return 1;
    }
    char cwd[PATH_MAX];
    Emit(std::string("cwd=") + (::getcwd(cwd, sizeof cwd) ? cwd : "?"));
    Emit("marker=" + readFile("/marker"));
    Emit(std::string(".old_root ") + (exists("/.old_root") ? "present" : "absent"));
    return 0;
  });
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("cwd=/\nmarker=inside\n.old_root absent\n"));
}

TEST_F(NamespaceFSTest, ReadOnlyRemountKeepsLockedFlags) {
  // A nosuid,nodev,noexec file system made in an outer namespace is locked
  // with those flags in an inner one; the read-only remount must repeat them.
  TempDir dir;
  const std::string fs = dir.path() + "/fs";
  const std::string target = dir.path() + "/target";
  ASSERT_EQ(::mkdir(fs.c_str(), 0755), 0);
  auto result = RunInNamespaces(false, [&] {
    if (::mount("tmpfs", fs.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) return 2;
    if (::mkdir((fs + "/data").c_str(), 0755) != 0) return 3;
    // Called from within the first pair of namespaces, so the tmpfs above is inherited by a mount
    // namespace owned by another user namespace, which is what locks its flags.
    if (!testing::EnterUserAndMountNamespaces()) return 4;
    for (bool read_only : {true, false}) {
      const std::string t = target + (read_only ? "-ro" : "-rw");
      // The third field set to true means writable, so read_only is negated.
      if (auto st = BindMount{fs + "/data", t, !read_only}.mount("/", "/"); !st) {
        Emit("mount failed: " + st.error().Message());
        return 1;
      }
      Emit(t.substr(target.size()) + "=" + tryWrite(t + "/file"));
    }
    return 0;
  });
  ASSERT_EQ(result.exit_code, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("-ro=Read-only file system\n"));
  EXPECT_THAT(result.output, HasSubstr("-rw=ok\n"));
}

TEST_F(NamespaceFSTest, FailuresNameTheStep) {
  TempDir root;
  auto result = RunInNamespaces(true, [&] {
    auto st = SetupFS({}, root.path(), {{"/no/such/source", "/data", false}});
    // The body returns 0 even on the expected error, so the message, not the exit code, is what is
    // checked.
    Emit(st ? "no error" : st.error().Message());
    return 0;
  });
  // The message reads from the outermost step to the innermost, and the final newline makes the
  // errno text its end.
  EXPECT_THAT(
      result.output,
      HasSubstr("failed to apply bind mount \"/no/such/source\" -> \"/data\": failed to resolve symlink for "
                "\"/no/such/source\": failed to stat \"/no/such/source\": no such file or directory\n"));
}

}  // namespace
}  // namespace pixtrand::sandbox
