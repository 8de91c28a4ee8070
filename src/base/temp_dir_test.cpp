/*
 * Checks directory ownership and recursive removal against the real file system: creation under a
 * changed TMPDIR, transfer of ownership, links, and an entry that refuses to go. Both tests change
 * process-wide state, TMPDIR or the default logger, and put it back themselves, so they must not
 * run in parallel with threads that depend on it. The stuck entry is made with the immutable
 * attribute, and its test skips where that cannot be set.
 */
#include "base/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/cleanup_failures.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/syserror.h"

namespace pixtrand::base {
namespace {

namespace fs = std::filesystem;

TEST(TempDirTest, MadeInTheTemporaryLocationAndRemovedWithItsContent) {
  auto outer = TempDir::Make("temp-dir-test");
  ASSERT_TRUE(outer);
  const char* old = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", outer->path().c_str(), 1);
  EXPECT_EQ(TempDirectory(), outer->path());
  auto dir = TempDir::Make("x-");
  // Put back before the assertion on dir, since a failed ASSERT leaves the test at once.
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(dir);
  EXPECT_EQ(fs::path(dir->path()).parent_path(), outer->path());
  EXPECT_TRUE(fs::path(dir->path()).filename().string().starts_with("x-"));
  struct stat st {};
  ASSERT_EQ(::stat(dir->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link below it is removed, not followed.
  const std::string keep = outer->path() + "/keep";
  fs::create_directory(keep);
  std::ofstream(keep + "/file") << "x";
  fs::create_directories(dir->path() + "/a/b");
  std::ofstream(dir->path() + "/a/b/c") << "y";
  fs::create_directory_symlink(keep, dir->path() + "/a/link");

  const std::string path = dir->path();
  TempDir moved = std::move(*dir);
  // The moved-from object must hold nothing, or two objects would remove the same directory.
  EXPECT_EQ(dir->path(), "");
  EXPECT_TRUE(moved.Remove());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(keep + "/file"));

  std::string released;
  {
    auto kept = TempDir::Make("kept-");
    ASSERT_TRUE(kept);
    released = kept->Release();
  }
  EXPECT_TRUE(fs::exists(released));
  EXPECT_TRUE(RemoveAll(released));
  EXPECT_FALSE(fs::exists(released));
}

// Sets or clears the immutable attribute of path; false where the file
// system or the capabilities do not allow it.
bool setImmutable(const std::string& path, bool on) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  int flags = 0;
  if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  // The other attributes are kept as read, because FS_IOC_SETFLAGS writes the whole set.
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

// What cannot be removed is said with its path and the system's reason: by
// RemoveAll to its caller, and by a TempDir that goes, once, in the log and
// in the count.
TEST(TempDirTest, WhatCannotBeRemovedIsReportedWithPathAndReason) {
  auto dir = TempDir::Make("temp-dir-stuck-");
  ASSERT_TRUE(dir);
  const std::string stuck = dir->path() + "/sub/stuck";
  fs::create_directories(dir->path() + "/sub");
  std::ofstream(stuck) << "x";
  if (!setImmutable(stuck, true)) GTEST_SKIP() << "no immutable files here";

  // RemoveAll works on the path alone, so dir still owns the tree and the removal can fail a
  // second time below, when gone is destroyed.
  auto removed = RemoveAll(dir->path());
  ASSERT_FALSE(removed);
  // The parent directories cannot go either, but the file is met first and so is the one named.
  EXPECT_EQ(removed.error().Message(), "failed to remove \"" + stuck + "\": operation not permitted");
  EXPECT_TRUE(Is(removed.error(), SysError(EPERM)));
  EXPECT_TRUE(fs::exists(stuck));

  const log::Logger before = log::Default();
  std::string out;
  log::SetDefault(log::Logger(std::make_shared<log::TextHandler>(
      std::make_shared<log::Sink>([&](std::string_view line) { out += line; }), log::Level::kInfo, false)));
  // Taken as a starting point, so failures counted earlier in the process do not matter.
  const uint64_t counted = CleanupFailures();
  const std::string path = dir->path();
  { TempDir gone = std::move(*dir); }
  log::SetDefault(before);
  EXPECT_EQ(CleanupFailures(), counted + 1);
  EXPECT_NE(out.find("level=WARN msg=\"clean-up failed\" path=" + path + " error=\"failed to remove \\\"" +
                     stuck + "\\\": operation not permitted\""),
            std::string::npos)
      << out;
  // The second search starts one character past the first match, so it finds only a repeated
  // message.
  EXPECT_EQ(out.find("clean-up failed", out.find("clean-up failed") + 1), std::string::npos) << "logged once";

  // Undone so that the tree can go; no TempDir owns it any more.
  ASSERT_TRUE(setImmutable(stuck, false));
  EXPECT_TRUE(RemoveAll(path));
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace pixtrand::base
