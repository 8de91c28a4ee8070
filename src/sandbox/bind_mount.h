// BindMount: one host path made visible inside the sandbox view.
//
// A plain value; `mount` makes the bind mount in the calling process's mount
// namespace. Used by SetupFS (sandbox/fs.h) for the caller's mounts and, with
// the same steps, for the base directories.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pixtrand::sandbox {

struct BindMount {
  std::string Source;       // absolute path on the host
  std::string Destination;  // absolute path inside the sandbox
  bool ReadWrite = false;   // false: the mount is read-only

  // Binds Source under base at Destination under root. Directories are bound
  // recursively; a file gets an empty file as its mount point. A read-only
  // mount refuses writes: it is remounted read-only right after it is made,
  // and so is every mount nested below it.
  base::Status mount(std::string_view base, std::string_view root) const;

  friend bool operator==(const BindMount&, const BindMount&) = default;
};

// What a read-only bind mount of a directory does with the mounts nested
// below it, which the recursive bind copies with their own access.
enum class Nested {
  kReadOnly,  // remounted read-only as well
  kKeepMode,  // left as they are
};

// The bind mount of one path, shared by BindMount::mount and the base
// directories: source and target are full paths.
base::Status bindPath(const std::string& source, const std::string& target, bool read_only,
                      Nested nested = Nested::kReadOnly);

// Creates path and its missing parents with the given permissions.
base::Status MkdirAll(const std::string& path, unsigned mode);

}  // namespace pixtrand::sandbox
