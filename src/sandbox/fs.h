// The sandbox file-system view.
//
// SetupFS fills an empty directory, the new root, with read-only bind mounts
// of a fixed set of the host's top-level directories, a fresh proc file
// system, a fresh small /dev/shm (a tmpfs of at most 64 MiB, so that nothing
// written there reaches the host's), the caller's bind mounts, and then
// makes that directory the root of the calling process. It is meant for the run step of the sandbox command,
// inside a mount namespace of its own: every mount it makes lives in that
// namespace. Not thread-safe: it changes process-wide state (root, working
// directory).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sandbox/bind_mount.h"

namespace pixtrand::sandbox {

// The host's top-level directories of the view, in the order they are
// mounted; "proc" follows when no fresh proc file system could be mounted.
inline constexpr std::string_view kBaseDirectories[] = {"bin",  "usr", "lib", "lib64", "var",
                                                        "home", "opt", "etc", "dev"};

// Builds the view in root and switches the process's root to it. The
// context is used for log lines.
base::Status SetupFS(const base::Context& ctx, const std::string& root, const std::vector<BindMount>& mounts);

// SetupFS with the host directories taken from below base instead of "/";
// for tests.
base::Status setupFSFrom(const base::Context& ctx, const std::string& base, const std::string& root,
                         const std::vector<BindMount>& mounts);

// Whether any mount's cleaned Destination equals the cleaned path.
bool anyMount(const std::vector<BindMount>& mounts, std::string_view path);

// The options of the sandbox's own /dev/shm.
inline constexpr const char* kShmOptions = "mode=1777,size=64m";

// Mounts a new tmpfs (kShmOptions) on target, the view's /dev/shm; nothing
// when target is not a directory (the host has no /dev/shm).
base::Status mountFreshShm(const std::string& target);

// Creates target and mounts a new proc file system on it.
base::Status mountProcfs(const std::string& target);

// Bind-mounts the host directory name under base at the same name under
// root. A name that is a symbolic link is reproduced as a link: its target is
// bound at its own place under root and the link points there.
base::Status replicateBaseBindMount(const std::string& base, const std::string& root, std::string_view name,
                                    bool read_only);

// Makes root the process's root directory and "/" its working directory:
// pivot_root, or chroot where pivot_root cannot be used.
base::Status chroot(const std::string& root);

}  // namespace pixtrand::sandbox
