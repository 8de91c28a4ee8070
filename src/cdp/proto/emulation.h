// Emulation domain: page scale, viewport, touch and time-zone emulation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cdp/json.h"
#include "cdp/proto/page.h"

namespace pixtrand::cdp::emulation {

// Nested in SetDeviceMetricsOverrideParams. Both members are required, because an angle of 0 is a
// real orientation and must not pass for an unset one.
struct ScreenOrientation {
  std::string type;  // "portraitPrimary", "landscapePrimary", ...
  int64_t angle = 0;

  template <class V>
  void Fields(V& v) {
    v("type", type, json::Required);
    v("angle", angle, json::Required);
  }
};

struct SetPageScaleFactorParams {
  static constexpr std::string_view kMethod = "Emulation.setPageScaleFactor";
  static constexpr std::string_view kName = "emulation::SetPageScaleFactorParams";
  double pageScaleFactor = 0;

  template <class V>
  void Fields(V& v) {
    v("pageScaleFactor", pageScaleFactor, json::Required);
  }
};

// The first four members are required, since their zero values carry meaning: in the protocol 0
// for width, height or deviceScaleFactor leaves that value as it is. Width 1280 with height 0 thus
// overrides the width alone.
struct SetDeviceMetricsOverrideParams {
  static constexpr std::string_view kMethod = "Emulation.setDeviceMetricsOverride";
  static constexpr std::string_view kName = "emulation::SetDeviceMetricsOverrideParams";
  int64_t width = 0;
  int64_t height = 0;
  double deviceScaleFactor = 0;
  bool mobile = false;
  double scale = 0;
  int64_t screenWidth = 0;
  int64_t screenHeight = 0;
  int64_t positionX = 0;
  int64_t positionY = 0;
  bool dontSetVisibleSize = false;
  // Optional records, because a default-built one is not the same as none: an engaged orientation
  // would carry an empty type and angle 0, an engaged viewport a scale of 0.
  std::optional<ScreenOrientation> screenOrientation;
  std::optional<page::Viewport> viewport;

  template <class V>
  void Fields(V& v) {
    v("width", width, json::Required);
    v("height", height, json::Required);
    v("deviceScaleFactor", deviceScaleFactor, json::Required);
    v("mobile", mobile, json::Required);
    v("scale", scale);
    v("screenWidth", screenWidth);
    v("screenHeight", screenHeight);
    v("positionX", positionX);
    v("positionY", positionY);
    v("dontSetVisibleSize", dontSetVisibleSize);
    v("screenOrientation", screenOrientation);
    v("viewport", viewport);
  }
};

struct SetTouchEmulationEnabledParams {
  static constexpr std::string_view kMethod = "Emulation.setTouchEmulationEnabled";
  static constexpr std::string_view kName = "emulation::SetTouchEmulationEnabledParams";
  // Required below, so that false, which switches the emulation off, counts as a value and not as
  // a member left unset.
  bool enabled = false;
  int64_t maxTouchPoints = 0;

  template <class V>
  void Fields(V& v) {
    v("enabled", enabled, json::Required);
    v("maxTouchPoints", maxTouchPoints);
  }
};

// The page's time zone (an ICU zone id, as IANA names are); "" ends the
// override.
struct SetTimezoneOverrideParams {
  static constexpr std::string_view kMethod = "Emulation.setTimezoneOverride";
  static constexpr std::string_view kName = "emulation::SetTimezoneOverrideParams";
  std::string timezoneId;

  template <class V>
  void Fields(V& v) {
    // Required although it may be empty: the empty text is the request to end the override, so it
    // has to be part of the command.
    v("timezoneId", timezoneId, json::Required);
  }
};

}  // namespace pixtrand::cdp::emulation
