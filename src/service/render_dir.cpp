#include "service/render_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

namespace pixtrand::service {

base::Result<RenderDir> RenderDir::Create() {
  const char* env = std::getenv("TMPDIR");
  std::string base = env != nullptr && *env == '/' ? env : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string tmpl = base + "/pixtrand-render-XXXXXX";
  // mkdtemp creates 0700 less the umask, which can only take bits away;
  // the chmod makes the mode exact.
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail("mkdtemp " + tmpl + ": " + std::strerror(errno));
  RenderDir dir(std::move(tmpl));
  if (::chmod(dir.path_.c_str(), 0700) != 0)
    return base::Fail("chmod " + dir.path_ + ": " + std::strerror(errno));
  return dir;
}

RenderDir::RenderDir(RenderDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

RenderDir& RenderDir::operator=(RenderDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

RenderDir::~RenderDir() { remove(); }

void RenderDir::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);  // symbolic links are removed, not followed
  path_.clear();
}

}  // namespace pixtrand::service
