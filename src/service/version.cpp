/*
 * Turns build settings into one line of version text and caches it per service object. Without
 * build information the text is a fixed placeholder marked dirty.
 */
#include "service/version.h"

namespace pixtrand::service {

namespace {
constexpr const char* kNoVCS = "<no vcs info in build>";
}

std::string PrettyVersion(const BuildInfo* info) {
  if (info == nullptr) return std::string(kNoVCS) + "+dirty";
  std::string revision = kNoVCS;
  // Stays true unless a setting says otherwise, so an unknown state is shown as dirty.
  bool modified = true;
  std::string time;
  for (const auto& [key, value] : info->settings) {
    if (key == "vcs.time") {
      time = value;
    } else if (key == "vcs.modified") {
      modified = value == "true";
    } else if (key == "vcs.revision") {
      revision = value;
    }
  }
  std::string out = revision;
  if (modified) out += "+dirty";
  if (!time.empty()) out += " (committed " + time + ")";
  if (!info->toolchain.empty()) out += " (" + info->toolchain + ")";
  return out;
}

const std::string& VersionService::GetPrettyVersion() {
  // info_set_ tells a null given on purpose from none given, which reads the program's own
  // information. The string is not written again, so the returned reference stays valid as long as
  // the service.
  std::call_once(once_, [this] { pretty_version_ = PrettyVersion(info_set_ ? info_ : ReadBuildInfo()); });
  return pretty_version_;
}

}  // namespace pixtrand::service
