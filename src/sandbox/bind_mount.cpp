#include "sandbox/bind_mount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "sandbox/path.h"
#include "sandbox/syserror.h"

namespace pixtrand::sandbox {

using base::Error;
using base::Fail;
using base::Quote;

base::Status MkdirAll(const std::string& path, unsigned mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return Fail(SysError(ENOTDIR));
  }
  const std::string parent = DirPath(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto st_parent = MkdirAll(parent, mode); !st_parent) return st_parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int e = errno;
    // Someone else made it meanwhile, or it is a mount point we cannot
    // create in but that exists as a directory.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Ok();
    return Fail(SysError(e));
  }
  return base::Ok();
}

namespace {

// The flags that a mount copied into a less privileged mount namespace keeps
// locked: a remount must repeat them or the kernel refuses it.
unsigned long lockedFlags(const std::string& source) {
  struct statvfs vfs;
  if (::statvfs(source.c_str(), &vfs) != 0) return 0;
  unsigned long flags = 0;
  if (vfs.f_flag & ST_NOSUID) flags |= MS_NOSUID;
  if (vfs.f_flag & ST_NODEV) flags |= MS_NODEV;
  if (vfs.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
  return flags;
}

}  // namespace

base::Status bindPath(const std::string& source, const std::string& target, bool read_only) {
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) {
    const Error cause = Error::Wrap("failed to stat " + Quote(source), LastSysError());
    return Fail(Error::Wrap("failed to resolve symlink for " + Quote(source), cause));
  }
  if (::stat(source.c_str(), &st) != 0) {
    return Fail(Error::Wrap("failed to stat " + Quote(source), LastSysError()));
  }
  const bool is_dir = S_ISDIR(st.st_mode);
  if (is_dir) {
    if (auto made = MkdirAll(target, 0755); !made) {
      return Fail(Error::Wrap("failed to create dir " + Quote(target), made.error()));
    }
  } else {
    if (auto made = MkdirAll(DirPath(target), 0755); !made) {
      return Fail(Error::Wrap("failed to create parent dir for " + Quote(target), made.error()));
    }
    struct stat existing;
    if (::lstat(target.c_str(), &existing) != 0) {
      const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
      if (fd < 0) return Fail(Error::Wrap("failed to create file " + Quote(target), LastSysError()));
      ::close(fd);
    }
  }

  unsigned long flags = MS_BIND;
  if (is_dir) flags |= MS_REC;
  if (read_only) flags |= MS_RDONLY;
  if (::mount(source.c_str(), target.c_str(), nullptr, flags, nullptr) != 0) {
    return Fail(
        Error::Wrap("bind mount " + Quote(source) + " -> " + Quote(target) + " failed", LastSysError()));
  }
  if (read_only) {
    // A new bind mount ignores MS_RDONLY; only a remount makes it read-only.
    const unsigned long remount = MS_BIND | MS_REMOUNT | MS_RDONLY | lockedFlags(source);
    if (::mount(nullptr, target.c_str(), nullptr, remount, nullptr) != 0) {
      return Fail(Error::Wrap("failed to remount " + Quote(target) + " read-only", LastSysError()));
    }
  }
  return base::Ok();
}

base::Status BindMount::mount(std::string_view base, std::string_view root) const {
  return bindPath(JoinPath(base, Source), JoinPath(root, Destination), !ReadWrite);
}

}  // namespace pixtrand::sandbox
