/*
 * Follows temporary directories through their life on the real file system: creation under a
 * changed TMPDIR, removal with nested content and a link, a move, and a release. An outer
 * directory holds the rest of the first part and cleans up after it.
 */
#include "base/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace pixtrand::base {
namespace {

namespace fs = std::filesystem;

TEST(TempDirTest, MadeInTheTemporaryLocationAndRemovedWithItsContent) {
  auto outer = TempDir::Make("temp-dir-test");
  ASSERT_TRUE(outer);
  const char* old = std::getenv("TMPDIR");
  // Copied, because the setenv below can invalidate the pointer that getenv returned.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", outer->path().c_str(), 1);
  EXPECT_EQ(TempDirectory(), outer->path());
  auto dir = TempDir::Make("x-");
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  // TMPDIR is already restored here, so a failure cannot leave later tests with a changed
  // environment.
  ASSERT_TRUE(dir);
  EXPECT_EQ(fs::path(dir->path()).parent_path(), outer->path());
  EXPECT_TRUE(fs::path(dir->path()).filename().string().starts_with("x-"));
  struct stat st {};
  ASSERT_EQ(::stat(dir->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link below it is removed, not followed.
  const std::string keep = outer->path() + "/keep";
  // This directory lies beside the one to be removed; its file would vanish if the removal
  // followed the link.
  fs::create_directory(keep);
  std::ofstream(keep + "/file") << "x";
  fs::create_directories(dir->path() + "/a/b");
  std::ofstream(dir->path() + "/a/b/c") << "y";
  fs::create_directory_symlink(keep, dir->path() + "/a/link");

  const std::string path = dir->path();
  TempDir moved = std::move(*dir);
  EXPECT_EQ(dir->path(), "");
  EXPECT_TRUE(moved.Remove());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(keep + "/file"));

  std::string released;
  {
    auto kept = TempDir::Make("kept-");
    ASSERT_TRUE(kept);
    // The end of this block runs the destructor, which must leave the released directory in place.
    released = kept->Release();
  }
  EXPECT_TRUE(fs::exists(released));
  EXPECT_TRUE(RemoveAll(released));
  EXPECT_FALSE(fs::exists(released));
}

}  // namespace
}  // namespace pixtrand::base
