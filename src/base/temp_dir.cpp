/*
 * Creates temporary directories and deletes them with their content. The path doubles as the mark
 * of ownership: moving, Release and Remove each empty it, and an empty path gives the destructor
 * nothing to delete.
 */
#include "base/temp_dir.h"

#include <ftw.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/syserror.h"
#include "base/text.h"

namespace pixtrand::base {

namespace {

// Returns 0 even if the removal failed, so that nftw goes on with the other entries; RemoveAll
// finds out afterwards whether something is left.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

}  // namespace

std::string TempDirectory() {
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && *env != '\0' ? std::string(env) : std::string("/tmp");
}

// Content is visited before its directory, because remove deletes only empty directories. A path
// that did not exist counts as success.
Status RemoveAll(const std::string& path) {
  ::nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return Fail("failed to remove " + Quote(path));
  return Ok();
}

Result<TempDir> TempDir::Make(std::string_view prefix) {
  std::string path = TempDirectory() + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) return Fail(Error::Wrap("mkdtemp " + path, LastSysError()));
  return TempDir(std::move(path));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, "")) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  // Without this check a self-move would delete the directory it should keep.
  if (this != &other) {
    (void)Remove();
    path_ = std::exchange(other.path_, "");
  }
  return *this;
}

TempDir::~TempDir() { (void)Remove(); }

Status TempDir::Remove() {
  if (path_.empty()) return Ok();
  // Emptied first, so a failed removal is not tried again by the destructor.
  const std::string path = std::exchange(path_, "");
  return RemoveAll(path);
}

std::string TempDir::Release() { return std::exchange(path_, ""); }

}  // namespace pixtrand::base
