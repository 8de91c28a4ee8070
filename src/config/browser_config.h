// The browser option group and BrowserConfig: which browser binary is
// started with which switches and environment, how large its viewport may
// be, and how a page is waited for before it is captured. Carried by the
// `server` command.
//
// BrowserConfig is a plain value built once at start-up. The rendering
// service keeps that instance and never changes it; every render works on
// its own DeepClone() copy, changed by the request's rendering options. The
// time zone is immutable and shared between copies; everything else is
// held by value, so copies never see each other's cookies or headers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "config/command.h"
#include "config/flag.h"
#include "config/time_zone.h"

namespace pixtrand::config {

inline constexpr char kBrowserPathFlag[] = "browser.path";
inline constexpr char kBrowserFlagFlag[] = "browser.flag";
inline constexpr char kBrowserGPUFlag[] = "browser.gpu";
inline constexpr char kBrowserSandboxFlag[] = "browser.sandbox";
inline constexpr char kBrowserNamespacedFlag[] = "browser.namespaced";
inline constexpr char kBrowserTimeZoneFlag[] = "browser.timezone";
inline constexpr char kBrowserHeaderFlag[] = "browser.header";
inline constexpr char kBrowserTimeBetweenScrollsFlag[] = "browser.time-between-scrolls";
inline constexpr char kBrowserReadinessTimeoutFlag[] = "browser.readiness.timeout";
inline constexpr char kBrowserReadinessIterationIntervalFlag[] = "browser.readiness.iteration-interval";
inline constexpr char kBrowserReadinessPriorWaitFlag[] = "browser.readiness.prior-wait";
inline constexpr char kBrowserReadinessDisableQueryWaitFlag[] = "browser.readiness.disable-query-wait";
inline constexpr char kBrowserReadinessFirstQueryTimeoutFlag[] = "browser.readiness.give-up-on-first-query";
inline constexpr char kBrowserReadinessQueriesTimeoutFlag[] = "browser.readiness.give-up-on-all-queries";
inline constexpr char kBrowserReadinessDisableNetworkWaitFlag[] = "browser.readiness.disable-network-wait";
inline constexpr char kBrowserReadinessNetworkIdleTimeoutFlag[] = "browser.readiness.network-idle-timeout";
inline constexpr char kBrowserReadinessDisableDOMHashCodeWaitFlag[] =
    "browser.readiness.disable-dom-hashcode-wait";
inline constexpr char kBrowserReadinessDOMHashCodeTimeoutFlag[] = "browser.readiness.dom-hashcode-timeout";
inline constexpr char kBrowserMinWidthFlag[] = "browser.min-width";
inline constexpr char kBrowserMinHeightFlag[] = "browser.min-height";
inline constexpr char kBrowserMaxWidthFlag[] = "browser.max-width";
inline constexpr char kBrowserMaxHeightFlag[] = "browser.max-height";
inline constexpr char kBrowserPageScaleFactorFlag[] = "browser.page-scale-factor";
inline constexpr char kBrowserPortraitFlag[] = "browser.portrait";
inline constexpr char kBrowserNiceFlag[] = "browser.nice";
inline constexpr char kBrowserStandbyFlag[] = "browser.standby";

// The parameters of one "Network.setCookie" command. The rendering options
// fill name, value and domain; the rest stay unset, so the browser keeps the
// cookie for that domain, without expiry, until it ends.
struct CookieParam {
  std::string Name;
  std::string Value;
  std::string Domain;
  std::optional<std::string> Path;
  std::optional<bool> Secure;
  std::optional<bool> HTTPOnly;

  friend bool operator==(const CookieParam&, const CookieParam&) = default;
};

// Extra HTTP headers, name as written to value.
using HeaderMap = std::map<std::string, std::string>;

// The most browsers browser.standby may keep started ahead of need.
inline constexpr int64_t kMaxStandby = 8;

struct BrowserConfig {
  std::string Path;                  // browser executable; a bare name is looked up in PATH at launch
  std::vector<std::string> Flags;    // extra switches: name or name=value, with or without "--"
  bool GPU = false;                  // false: started with the GPU disabled
  bool Sandbox = false;              // false: the browser's own sandbox is switched off
  bool Namespaced = false;           // true: started inside the program's sandbox command
  TimeZonePtr TimeZone;              // the browser's TZ; never null after BrowserConfigFromCommand
  std::vector<CookieParam> Cookies;  // empty at start-up; filled per render
  std::optional<HeaderMap> Headers;  // absent (not empty) when no header is configured
  base::Duration TimeBetweenScrolls{};
  base::Duration ReadinessTimeout{};            // <= 0 disables
  base::Duration ReadinessIterationInterval{};  // positive
  base::Duration ReadinessPriorWait{};          // <= 0 disables
  bool ReadinessDisableQueryWait = false;
  base::Duration ReadinessFirstQueryTimeout{};  // <= 0 disables the give-up
  base::Duration ReadinessQueriesTimeout{};     // <= 0 disables the give-up
  bool ReadinessDisableNetworkWait = false;
  base::Duration ReadinessNetworkIdleTimeout{};  // <= 0 disables
  bool ReadinessDisableDOMHashCodeWait = false;
  base::Duration ReadinessDOMHashCodeTimeout{};  // <= 0 disables
  int64_t MinWidth = 0;                          // viewport pixels; also the default width
  int64_t MinHeight = 0;
  int64_t MaxWidth = 0;  // negative: no maximum
  int64_t MaxHeight = 0;
  double PageScaleFactor = 0;  // positive and finite
  bool Landscape = false;
  // How much lower the browser's CPU priority is than the server's: added
  // to the server's nice value for the browser and everything it starts
  // (0 to 19; 0: the server's own priority).
  int64_t Nice = 0;
  // How many browsers the service keeps started ahead of need (0 to
  // kMaxStandby; 0: every render starts its own).
  int64_t Standby = 0;

  // An independent copy: changing its cookies or headers never changes this
  // record or another copy. The time zone is shared (it is immutable).
  BrowserConfig DeepClone() const;
};

// Whether the program's sandbox can be set up here: no error when it can.
// Run when browser.namespaced is given as true. Provided by the `server`
// command, which can start the sandbox; it returns the run scope's error
// when the run is being stopped while it probes.
using SandboxProbe = std::function<base::Status()>;

// A fresh list of the 26 browser options, in the order --help lists them. With a
// probe, browser.namespaced given as true fails its validation with
// "browser namespacing is not supported on this system" (wrapping the
// probe's error, so a cancelled run stays recognisable) unless the probe
// succeeds; without one it is not probed.
std::vector<Flag> BrowserFlags(SandboxProbe probe = {});

// The record, or the first failure: "invalid browser timezone %q: %w",
// "browser min-width (%d) cannot be larger than max-width (%d)" and the same
// for the heights.
base::Result<BrowserConfig> BrowserConfigFromCommand(const Command& command);

}  // namespace pixtrand::config
