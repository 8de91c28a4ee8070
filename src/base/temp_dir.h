// TempDir: an owning temporary directory.
//
// Make creates a new directory with a unique name and owner-only access in
// the system's temporary location (TMPDIR, else /tmp); the object removes it
// with everything below it when it goes, unless Release was called. The
// removal never leaves the directory's file system and never follows a
// symbolic link, so a mount point or a link below it is removed as an entry,
// not descended into. What the object cannot remove when it goes is
// reported once (base/cleanup_failures.h); Remove returns the failure to
// its caller instead, who then answers for reporting it.
//
// Move-only; one owner at a time.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pixtrand::base {

// The system's temporary location: TMPDIR when set and not empty, else /tmp.
std::string TempDirectory();

// Removes path and everything below it (see above). Fails when something is
// left, for instance below a mount point that is still mounted, with
// "failed to remove %q: %w": the first entry that could not be removed and
// the system's reason.
Status RemoveAll(const std::string& path);

class TempDir {
 public:
  // A new directory named prefix followed by six random characters, in the
  // temporary location (Make) or in parent (MakeIn).
  static Result<TempDir> Make(std::string_view prefix);
  static Result<TempDir> MakeIn(std::string_view parent, std::string_view prefix);

  TempDir() = default;
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  // "" when the object holds no directory.
  const std::string& path() const { return path_; }
  // Removes the directory now; the object then holds none.
  Status Remove();
  // Keeps the directory; the caller now answers for it.
  std::string Release();

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  void removeReporting() noexcept;
  std::string path_;
};

}  // namespace pixtrand::base
