/*
 * Creates uniquely named directories and deletes whole trees, with path_ as the mark of ownership:
 * an empty string means there is nothing to remove. Destruction and move assignment go through
 * removeReporting, which calls Remove, which hands the path to RemoveAll. RemoveAll walks the tree
 * with nftw and collects the first failure through a thread-local pointer, which is set only for
 * the length of the walk.
 */
#include "base/temp_dir.h"

#include <ftw.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/cleanup_failures.h"
#include "base/syserror.h"
#include "base/text.h"

namespace pixtrand::base {

namespace {

// The first entry that could not be removed, during one walk of RemoveAll
// on this thread (nftw's callback takes no state of its own).
struct firstFailure {
  std::string path;
  int err = 0;
};
thread_local firstFailure* walkFailure = nullptr;

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  // ENOENT counts as done, since the entry is already gone. Later failures are dropped because a
  // parent directory fails merely for still holding the first one.
  if (::remove(path) != 0 && errno != ENOENT && walkFailure->err == 0) {
    walkFailure->path = path;
    walkFailure->err = errno;
  }
  // Zero keeps nftw walking, so one stuck entry does not save its siblings.
  return 0;
}

}  // namespace

std::string TempDirectory() {
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && *env != '\0' ? std::string(env) : std::string("/tmp");
}

Status RemoveAll(const std::string& path) {
  firstFailure failure;
  walkFailure = &failure;
  const int walked = ::nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
  const int walkErr = walked != 0 ? errno : 0;
  walkFailure = nullptr;
  struct stat st;
  // The path's absence decides, not the walk's result, so a path that never existed is a success.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return Ok();
  // Something is left: say what, and why.
  if (failure.err != 0)
    return Fail(Error::Wrap("failed to remove " + Quote(failure.path), SysError(failure.err)));
  return Fail(Error::Wrap("failed to remove " + Quote(path), SysError(walkErr != 0 ? walkErr : ENOTEMPTY)));
}

Result<TempDir> TempDir::Make(std::string_view prefix) { return MakeIn(TempDirectory(), prefix); }

Result<TempDir> TempDir::MakeIn(std::string_view parent, std::string_view prefix) {
  std::string path = std::string(parent) + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) return Fail(Error::Wrap("mkdtemp " + path, LastSysError()));
  return TempDir(std::move(path));
}

// A plain string move leaves the source unspecified; the exchange makes it "", so its destructor
// removes nothing.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, "")) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    removeReporting();
    path_ = std::exchange(other.path_, "");
  }
  return *this;
}

TempDir::~TempDir() { removeReporting(); }

void TempDir::removeReporting() noexcept {
  if (path_.empty()) return;
  const std::string path = path_;
  try {
    if (auto st = Remove(); !st) ReportCleanupFailure(path, st.error());
  } catch (...) {
    // Out of memory while reporting: the directory stays, unreported.
  }
}

Status TempDir::Remove() {
  if (path_.empty()) return Ok();
  // Cleared before the attempt, so the destructor does not repeat a removal that failed.
  const std::string path = std::exchange(path_, "");
  return RemoveAll(path);
}

std::string TempDir::Release() { return std::exchange(path_, ""); }

}  // namespace pixtrand::base
