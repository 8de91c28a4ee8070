/*
 * Follows one temporary render directory from creation to removal on the real file system. TMPDIR
 * is pointed at a scratch directory, the new path, name and mode are read back, and the directory
 * is filled with files and links. Moving it into a shorter-lived object then triggers the removal.
 */
#include "service/render_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "config/test_support.h"

namespace pixtrand::service {
namespace {

namespace fs = std::filesystem;

TEST(RenderDirTest, OwnerOnlyAndRemoved) {
  config::testing::TempWorkDir tmp;
  config::testing::ScopedEnv env;
  env.Set("TMPDIR", tmp.path().string() + "/");
  const mode_t old_umask = ::umask(0);  // the mode must not depend on the umask
  auto dir = RenderDir::Create();
  ::umask(old_umask);
  ASSERT_TRUE(dir) << dir.error().Message();
  const std::string path = dir->path();
  EXPECT_EQ(fs::path(path).parent_path(), tmp.path());
  EXPECT_TRUE(fs::path(path).filename().string().starts_with("pixtrand-render-"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Everything in it goes with it, and a link out of it is not followed.
  fs::create_directories(path + "/Default/Cache");
  std::ofstream(path + "/Default/Cookies") << "secret";
  std::ofstream(tmp.path() / "outside") << "keep";
  fs::create_symlink(tmp.path() / "outside", path + "/link");
  fs::create_directory_symlink(tmp.path(), path + "/dirlink");
  {
    // The move empties dir's path, so moved alone removes the directory, at the end of this block.
    RenderDir moved = std::move(*dir);
    EXPECT_EQ(moved.path(), path);
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(tmp.path() / "outside"));

  // mkdtemp does not create missing parents, so Create must fail here.
  env.Set("TMPDIR", tmp.path().string() + "/missing");
  EXPECT_FALSE(RenderDir::Create());
}

}  // namespace
}  // namespace pixtrand::service
