#include "sandbox/bind_mount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/syserror.h"
#include "base/text.h"
#include "sandbox/path.h"

namespace pixtrand::sandbox {

using base::Error;
using base::Fail;
using base::LastSysError;
using base::Quote;
using base::SysError;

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
// locked: a read-only remount must repeat them or the kernel refuses it.
// nosuid, nodev and noexec are locked as they are; the access-time mode is
// locked as a whole and a remount without one asks for relatime.
unsigned long lockedFlags(const std::string& path) {
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0) return 0;
  unsigned long flags = 0;
  if (vfs.f_flag & ST_NOSUID) flags |= MS_NOSUID;
  if (vfs.f_flag & ST_NODEV) flags |= MS_NODEV;
  if (vfs.f_flag & ST_NOEXEC) flags |= MS_NOEXEC;
  if (vfs.f_flag & ST_NODIRATIME) flags |= MS_NODIRATIME;
  if (vfs.f_flag & ST_NOATIME) {
    flags |= MS_NOATIME;
  } else if (vfs.f_flag & ST_RELATIME) {
    flags |= MS_RELATIME;
  } else {
    flags |= MS_STRICTATIME;
  }
  return flags;
}

// Undoes the octal escapes (\040 for a blank, ...) of a path in mountinfo.
std::string unescapeMountPath(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' &&
        text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
      out.push_back(
          static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The mount points strictly below dir in the calling process's mount
// namespace, each once, in the order of mountinfo (parents first).
base::Result<std::vector<std::string>> mountPointsBelow(const std::string& dir) {
  std::ifstream info("/proc/self/mountinfo");
  if (!info) return Fail(Error::Wrap("failed to read /proc/self/mountinfo", LastSysError()));
  const std::string prefix = dir == "/" ? "/" : dir + "/";
  std::vector<std::string> out;
  for (std::string line; std::getline(info, line);) {
    // id parent major:minor root mount-point options ...
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    point = unescapeMountPath(point);
    if (point.size() <= prefix.size() || !point.starts_with(prefix)) continue;
    if (std::find(out.begin(), out.end(), point) == out.end()) out.push_back(point);
  }
  return out;
}

// Makes every mount below target read-only as well: a recursive bind mount
// copies them with their own access, and the remount of target reaches only
// target itself.
base::Status remountNestedReadOnly(const std::string& target) {
  char resolved[PATH_MAX];
  if (::realpath(target.c_str(), resolved) == nullptr) {
    return Fail(Error::Wrap("failed to resolve " + Quote(target), LastSysError()));
  }
  auto points = mountPointsBelow(resolved);
  if (!points) return Fail(points.error());
  // A mount point whose mount is covered by another one (mounted over one
  // of its parents) cannot be remounted by its path; writes there go to the
  // covering mount, itself a nested mount that this loop makes read-only,
  // maybe after it. Such points are checked once all are done.
  std::vector<std::pair<std::string, Error>> refused;
  for (const std::string& point : *points) {
    struct statvfs vfs;
    if (::statvfs(point.c_str(), &vfs) != 0 || (vfs.f_flag & ST_RDONLY)) continue;  // gone, or read-only
    const unsigned long remount = MS_BIND | MS_REMOUNT | MS_RDONLY | lockedFlags(point);
    if (::mount(nullptr, point.c_str(), nullptr, remount, nullptr) != 0)
      refused.emplace_back(point, LastSysError());
  }
  for (const auto& [point, cause] : refused) {
    struct statvfs vfs;
    if (::statvfs(point.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY)) continue;
    return Fail(Error::Wrap("failed to remount nested mount " + Quote(point) + " read-only", cause));
  }
  return base::Ok();
}

}  // namespace

base::Status bindPath(const std::string& source, const std::string& target, bool read_only, Nested nested) {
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
    if (is_dir && nested == Nested::kReadOnly) {
      if (auto nested_ro = remountNestedReadOnly(target); !nested_ro) return nested_ro;
    }
  }
  return base::Ok();
}

base::Status BindMount::mount(std::string_view base, std::string_view root) const {
  return bindPath(JoinPath(base, Source), JoinPath(root, Destination), !ReadWrite);
}

}  // namespace pixtrand::sandbox
