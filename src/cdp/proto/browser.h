// Browser domain (the protocol's, not the driver's Browser connection):
// download behaviour. "Browser.close" is refused by the driver.
#pragma once

#include <string>
#include <string_view>

#include "cdp/json.h"

namespace pixtrand::cdp::browser {

struct SetDownloadBehaviorParams {
  static constexpr std::string_view kMethod = "Browser.setDownloadBehavior";
  static constexpr std::string_view kName = "browser::SetDownloadBehaviorParams";
  std::string behavior;  // "deny", "allow", "allowAndName", "default"
  std::string browserContextId;
  std::string downloadPath;
  bool eventsEnabled = false;

  template <class V>
  void Fields(V& v) {
    v("behavior", behavior, json::Required);
    v("browserContextId", browserContextId);
    v("downloadPath", downloadPath);
    v("eventsEnabled", eventsEnabled);
  }
};

}  // namespace pixtrand::cdp::browser
