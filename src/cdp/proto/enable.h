// The Log, Inspector and CSS domains: the driver only switches them on.
#pragma once

#include <string_view>

namespace pixtrand::cdp {

namespace log {
struct EnableParams {
  static constexpr std::string_view kMethod = "Log.enable";
  static constexpr std::string_view kName = "log::EnableParams";

  template <class V>
  void Fields(V&) {}
};
}  // namespace log

namespace inspector {
struct EnableParams {
  static constexpr std::string_view kMethod = "Inspector.enable";
  static constexpr std::string_view kName = "inspector::EnableParams";

  template <class V>
  void Fields(V&) {}
};
}  // namespace inspector

namespace css {
struct EnableParams {
  static constexpr std::string_view kMethod = "CSS.enable";
  static constexpr std::string_view kName = "css::EnableParams";

  template <class V>
  void Fields(V&) {}
};
}  // namespace css

}  // namespace pixtrand::cdp
