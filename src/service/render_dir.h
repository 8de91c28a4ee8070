// RenderDir: the temporary directory of one render. It holds the browser's
// profile (with the caller's cookie) and, for a namespaced browser, is the
// sandbox's /tmp, so it is created owner-only (0700) whatever the umask, in
// the system's temporary location (TMPDIR, else /tmp) with a random name.
// The destructor removes it with everything in it, errors ignored. Owned by
// the render; movable, not copyable.
#pragma once

#include <string>

#include "base/error.h"

namespace pixtrand::service {

class RenderDir {
 public:
  // A new directory; fails with the system's reason.
  static base::Result<RenderDir> Create();

  RenderDir(RenderDir&& other) noexcept;
  RenderDir& operator=(RenderDir&& other) noexcept;
  RenderDir(const RenderDir&) = delete;
  RenderDir& operator=(const RenderDir&) = delete;
  ~RenderDir();

  // Absolute path.
  const std::string& path() const { return path_; }

 private:
  explicit RenderDir(std::string path) : path_(std::move(path)) {}
  void remove();
  std::string path_;
};

}  // namespace pixtrand::service
