// VersionService: the program's pretty version (from the build information)
// and the render-protocol version. Created at start-up; the pretty version is
// computed once, on first use, also under concurrent first calls; all methods
// are thread-safe.
#pragma once

#include <mutex>
#include <string>

#include "service/build_info.h"

namespace pixtrand::service {

// The render protocol this service speaks.
inline constexpr const char* kRenderVersion = "5.0.0";

class VersionService {
 public:
  VersionService() = default;
  // For tests: a service over given build information (null = none).
  explicit VersionService(const BuildInfo* info) : info_(info), info_set_(true) {}

  const std::string& GetPrettyVersion();
  std::string GetRenderVersion() const { return kRenderVersion; }

 private:
  const BuildInfo* info_ = nullptr;
  bool info_set_ = false;
  std::once_flag once_;
  std::string pretty_version_;
};

// The pretty version of the given build information (null = none).
std::string PrettyVersion(const BuildInfo* info);

}  // namespace pixtrand::service
