// Build information recorded when the program was built: the toolchain and
// the version-control settings ("vcs.revision", "vcs.time", "vcs.modified").
// Generated at build time by cmake/buildinfo.cmake; immutable; thread-safe.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace pixtrand::service {

struct BuildInfo {
  std::string toolchain;                                      // e.g. "g++ 12.2.0"
  std::vector<std::pair<std::string, std::string>> settings;  // in recorded order
};

// The program's build information, or null when it carries none.
const BuildInfo* ReadBuildInfo();

}  // namespace pixtrand::service
