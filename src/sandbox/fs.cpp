/*
 * Assembles a view of the host below a root directory out of mounts, then makes that directory the
 * root of the process. setupFSFrom sets the order: procfs, base directories, a private /dev/shm,
 * the caller's mounts, and the root switch last, since the host paths used as sources are out of
 * reach after it. The first error that is not tolerated ends the sequence, and mounts made before
 * it stay in place.
 */
#include "sandbox/fs.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/log.h"
#include "base/syserror.h"
#include "base/text.h"
#include "sandbox/path.h"

namespace pixtrand::sandbox {

using base::Error;
using base::Fail;
using base::LastSysError;
using base::Quote;
using base::SysError;

namespace {

// A chain of 40 links still resolves: passes 0 to 39 follow them and pass 40 finds the final path.
// One more link ends in ELOOP.
constexpr int kMaxLinks = 40;

// Follows source link by link; the path it finally names.
base::Result<std::string> resolveLinks(const std::string& source) {
  std::string path = source;
  for (int i = 0; i <= kMaxLinks; ++i) {
    struct stat st;
    // Only the last component is tested for being a link. A path that lstat cannot read is
    // returned as it is, so a dangling link yields its missing target and the error comes from
    // bindPath.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return Fail(Error::Wrap("failed to readlink " + Quote(path), LastSysError()));
    // readlink writes no terminating zero; its return value is the length.
    target.resize(static_cast<size_t>(n));
    path = target.starts_with('/') ? CleanPath(target) : JoinPath(DirPath(path), target);
  }
  return Fail(Error::Wrap("failed to readlink " + Quote(source), SysError(ELOOP)));
}

// link is the path to create now, below the root directory; the other two are paths as seen after
// the switch. The link is relative so that it means the same before and after: /bin to /usr/bin is
// computed from / and becomes usr/bin.
base::Status makeLink(const std::string& link, const std::string& target_in_view,
                      const std::string& link_in_view) {
  if (auto made = MkdirAll(DirPath(link), 0755); !made) {
    return Fail(Error::Wrap("failed to create parent dir for symlink " + Quote(link), made.error()));
  }
  // symlink refuses an existing name. remove takes away a file, a link or an empty directory, and
  // fails on a directory with contents.
  if (::remove(link.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::Wrap("failed to remove existing " + Quote(link), LastSysError()));
  }
  const std::string from = DirPath(link_in_view);
  auto rel = RelPath(from, target_in_view);
  if (!rel) {
    return Fail(Error::Wrap(
        "failed to compute relative path from " + Quote(from) + " to " + Quote(target_in_view), rel.error()));
  }
  if (::symlink(rel->c_str(), link.c_str()) != 0) {
    return Fail(
        Error::Wrap("failed to create symlink " + Quote(link) + " -> " + Quote(*rel), LastSysError()));
  }
  return base::Ok();
}

base::Status chrootFallback(const std::string& root) {
  if (::chroot(root.c_str()) != 0) {
    return Fail(Error::Wrap("chroot(" + Quote(root) + ") failed", LastSysError()));
  }
  // chroot leaves the working directory where it was, so without this step relative paths would
  // still start outside the new root.
  if (::chdir("/") != 0) return Fail(Error::Wrap("failed to chdir to new root", LastSysError()));
  return base::Ok();
}

}  // namespace

// Only an exact destination counts, after cleaning both sides: a mount at /proc/sys does not
// answer for /proc.
bool anyMount(const std::vector<BindMount>& mounts, std::string_view path) {
  const std::string want = CleanPath(path);
  for (const BindMount& m : mounts) {
    if (CleanPath(m.Destination) == want) return true;
  }
  return false;
}

// The system error is kept as the cause, because setupFSFrom picks its fallback by looking for
// EPERM or EACCES in it. A refused mkdir leads there too.
base::Status mountProcfs(const std::string& target) {
  if (auto made = MkdirAll(target, 0755); !made) {
    return Fail(Error::Wrap("failed to create " + Quote(target), made.error()));
  }
  if (::mount("proc", target.c_str(), "proc", 0, nullptr) != 0) {
    return Fail(Error::Wrap("failed to mount procfs at " + Quote(target), LastSysError()));
  }
  return base::Ok();
}

base::Status replicateBaseBindMount(const std::string& base, const std::string& root, std::string_view name,
                                    bool read_only) {
  const std::string source = JoinPath(base, name);
  const std::string target = JoinPath(root, name);
  // The one exception to a read-only base directory reaching all the way
  // down: the mounts nested in /dev keep their own mode, as the browser may
  // open a terminal in /dev/pts. /dev itself is still read-only, so no
  // device node can be added, and the host's /dev/shm is covered by the
  // view's own (mountFreshShm).
  const Nested nested = name == "dev" ? Nested::kKeepMode : Nested::kReadOnly;
  auto resolved = resolveLinks(source);
  if (!resolved) return Fail(resolved.error());
  // An unchanged path means that no link was followed. Otherwise, with bin linking to usr/bin,
  // /usr/bin is bound at usr/bin below root and bin becomes a link to it.
  if (*resolved == source) return bindPath(source, target, read_only, nested);

  // The link's target is bound at its own place, so a relative link resolves
  // inside the view whatever the order of the base directories.
  const std::string resolved_target = JoinPath(root, *resolved);
  if (auto bound = bindPath(*resolved, resolved_target, read_only, nested); !bound) return bound;
  return makeLink(target, *resolved, JoinPath("/", name));
}

// Has to run after /dev is bound: the directory it covers comes from there, and could not be
// created in the read-only mount.
base::Status mountFreshShm(const std::string& target) {
  struct stat st;
  if (::stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Ok();  // no /dev/shm to cover
  if (::mount("tmpfs", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, kShmOptions) != 0) {
    return Fail(Error::Wrap("failed to mount a fresh /dev/shm at " + Quote(target), LastSysError()));
  }
  return base::Ok();
}

// Prefers pivot_root and falls back to plain chroot if the bind, the mkdir or the pivot fails.
// Once the pivot has succeeded there is no fallback, and a later failure is returned.
base::Status chroot(const std::string& root) {
  // 1. The new root must be a mount point for pivot_root.
  if (::mount(root.c_str(), root.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    // Saved first, as the system calls of the fallback overwrite errno.
    const Error mount_err = LastSysError();
    auto fb = chrootFallback(root);
    if (fb) return base::Ok();
    return Fail(Error::WithCause("failed to bind mount new root " + Quote(root) +
                                     " onto itself: " + mount_err.Message() +
                                     "; additionally, chroot fallback failed: " + fb.error().Message(),
                                 fb.error()));
  }

  // 2. A place for the old root.
  const std::string old_root = JoinPath(root, ".old_root");
  if (::mkdir(old_root.c_str(), 0755) != 0 && errno != EEXIST) {
    const Error mkdir_err = LastSysError();
    // Takes off the bind mount from step 1, so the fallback starts from the root as it was.
    // MNT_DETACH is needed because mounts nested in it would make a plain unmount fail as busy.
    if (::umount2(root.c_str(), MNT_DETACH) != 0) {
      const Error umount_err = LastSysError();
      return Fail(Error::WithCause("failed to unmount new root after mkdir failure: " + umount_err.Message() +
                                       "; original mkdir error: " + mkdir_err.Message(),
                                   mkdir_err));
    }
    auto fb = chrootFallback(root);
    if (fb) return base::Ok();
    return Fail(Error::WithCause("failed to create " + Quote(old_root) + " in new root " + Quote(root) +
                                     ": " + mkdir_err.Message() +
                                     "; additionally, chroot fallback failed: " + fb.error().Message(),
                                 fb.error()));
  }

  // 3. Swap the roots.
  if (::syscall(SYS_pivot_root, root.c_str(), old_root.c_str()) != 0) {
    const Error pivot_err = LastSysError();
    if (::umount2(root.c_str(), MNT_DETACH) != 0) {
      const Error umount_err = LastSysError();
      return Fail(
          Error::WithCause("failed to unmount new root after pivot_root failure: " + umount_err.Message() +
                               "; original pivot_root error: " + pivot_err.Message(),
                           pivot_err));
    }
    // The mount point made for pivot_root is not needed by chroot.
    ::rmdir(old_root.c_str());
    auto fb = chrootFallback(root);
    if (fb) return base::Ok();
    return Fail(Error::WithCause("failed to pivot_root to " + Quote(root) + ": " + pivot_err.Message() +
                                     "; additionally, chroot fallback failed: " + fb.error().Message(),
                                 fb.error()));
  }

  // 4.-6. Leave the host behind.
  if (::chdir("/") != 0) return Fail(Error::Wrap("failed to chdir to new root", LastSysError()));
  // The old root is still in use, so it is detached lazily. Its directory can be removed only
  // afterwards, while it is no longer a mount point.
  if (::umount2("/.old_root", MNT_DETACH) != 0) {
    return Fail(Error::Wrap("failed to unmount old root", LastSysError()));
  }
  if (::rmdir("/.old_root") != 0) return Fail(Error::Wrap("failed to remove /.old_root", LastSysError()));
  return base::Ok();
}

base::Status setupFSFrom(const base::Context& ctx, const std::string& base, const std::string& root,
                         const std::vector<BindMount>& mounts) {
  const base::log::Logger logger = base::log::Default();

  // 1. A proc file system of the sandbox's own PID namespace.
  bool fresh_proc = false;
  // fresh_proc stays false when the caller brings a /proc mount or the kernel refuses a new one.
  // Either way the host's /proc joins the base directories below, and a caller's mount then covers
  // it in step 3.
  if (!anyMount(mounts, "/proc")) {
    auto mounted = mountProcfs(JoinPath(root, "proc"));
    if (mounted) {
      fresh_proc = true;
    } else if (base::Is(mounted.error(), SysError(EPERM)) || base::Is(mounted.error(), SysError(EACCES))) {
      logger.Warn(ctx, "mounting new procfs not permitted, will attempt to bind-mount existing /proc");
    } else {
      return Fail(Error::Wrap("failed to mount procfs", mounted.error()));
    }
  }

  // 2. The host's base directories, read-only.
  std::vector<std::string_view> names(std::begin(kBaseDirectories), std::end(kBaseDirectories));
  bool bound_dev = false;
  if (!fresh_proc) names.push_back("proc");
  for (std::string_view name : names) {
    struct stat st;
    // stat follows links, so a base directory that is a dangling link counts as absent and is
    // skipped.
    if (::stat(JoinPath(base, name).c_str(), &st) != 0) {
      const int e = errno;
      if (e == ENOENT) {
        logger.Debug(ctx, "bind mount skipped, path does not exist", {{"path", name}});
        continue;
      }
      if (e == EACCES) {
        logger.Debug(ctx, "bind mount skipped, permission denied", {{"path", name}});
        continue;
      }
      return Fail(Error::Wrap("failed to stat " + Quote(name), SysError(e)));
    }
    if (auto bound = replicateBaseBindMount(base, root, name, true); !bound) {
      return Fail(Error::Wrap("failed to bind mount /" + std::string(name), bound.error()));
    }
    if (name == "dev") bound_dev = true;
  }

  // A /dev/shm of the sandbox's own: the host's came along with /dev, and
  // what the browser wrote there would land on the host.
  if (bound_dev) {
    if (auto shm = mountFreshShm(JoinPath(root, "dev/shm")); !shm) return shm;
  }

  // 3. The caller's mounts, in order.
  for (const BindMount& m : mounts) {
    // A later mount covers an earlier one at the same destination. Below a read-only base
    // directory the mount point must already exist, since bindPath cannot create it there.
    if (auto bound = m.mount(base, root); !bound) {
      return Fail(Error::Wrap("failed to apply bind mount " + Quote(m.Source) + " -> " + Quote(m.Destination),
                              bound.error()));
    }
  }

  // 4. The view becomes the root.
  if (auto switched = chroot(root); !switched) {
    return Fail(Error::Wrap("failed to chroot to " + Quote(root), switched.error()));
  }
  return base::Ok();
}

// Mounts and pivot_root act on the whole mount namespace, so the caller needs one of its own to
// keep the host's view unchanged.
base::Status SetupFS(const base::Context& ctx, const std::string& root,
                     const std::vector<BindMount>& mounts) {
  return setupFSFrom(ctx, "/", root, mounts);
}

}  // namespace pixtrand::sandbox
