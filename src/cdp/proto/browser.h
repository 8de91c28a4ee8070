// Browser domain (the protocol's, not the driver's Browser connection):
// download behaviour and the window's size. "Browser.close" is refused by
// the driver.
#pragma once

#include <cstdint>
#include <optional>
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

struct Bounds {
  std::optional<int64_t> left;
  std::optional<int64_t> top;
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::string windowState;  // "normal", "minimized", "maximized", "fullscreen"

  template <class V>
  void Fields(V& v) {
    v("left", left);
    v("top", top);
    v("width", width);
    v("height", height);
    v("windowState", windowState);
  }
};

struct GetWindowForTargetReturns {
  int64_t windowId = 0;
  Bounds bounds;

  template <class V>
  void Fields(V& v) {
    v("windowId", windowId, json::Required);
    v("bounds", bounds);
  }
};

// The window of the target whose session sends it.
struct GetWindowForTargetParams {
  static constexpr std::string_view kMethod = "Browser.getWindowForTarget";
  static constexpr std::string_view kName = "browser::GetWindowForTargetParams";
  using Returns = GetWindowForTargetReturns;
  std::string targetId;

  template <class V>
  void Fields(V& v) {
    v("targetId", targetId);
  }
};

struct SetWindowBoundsParams {
  static constexpr std::string_view kMethod = "Browser.setWindowBounds";
  static constexpr std::string_view kName = "browser::SetWindowBoundsParams";
  int64_t windowId = 0;
  Bounds bounds;

  template <class V>
  void Fields(V& v) {
    v("windowId", windowId, json::Required);
    v("bounds", bounds, json::Required);
  }
};

}  // namespace pixtrand::cdp::browser
