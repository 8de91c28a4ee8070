// Lexical path helpers for the sandbox view: joining and cleaning resolve
// "." and ".." parts and repeated "/" without touching the file system.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pixtrand::sandbox {

// The shortest lexically equivalent path: repeated "/" become one, "." parts
// go, ".." removes the part before it ("/.." is "/"), no trailing "/"
// except for the root. The empty path cleans to ".".
std::string CleanPath(std::string_view path);
// The parts joined with "/" and cleaned; empty parts are ignored.
std::string JoinPath(std::string_view a, std::string_view b);
// Everything but the last part, cleaned ("/usr/bin" -> "/usr", "/bin" -> "/").
std::string DirPath(std::string_view path);
// A relative path that, joined to base, names target. Both must be absolute
// or both relative.
base::Result<std::string> RelPath(std::string_view base, std::string_view target);

}  // namespace pixtrand::sandbox
