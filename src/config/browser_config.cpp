/*
 * Declares the browser's options and turns their resolved values into one BrowserConfig.
 * BrowserFlags gives each option its type, its default and, where a value can be wrong by itself,
 * a validator. BrowserConfigFromCommand later reads the values back by the same name constants and
 * makes the checks that need two of them, such as a minimum against its maximum. The command must
 * therefore be resolved before the record is built. Header items pass through parseHeader in both
 * places, first to refuse a bad one early and then to fill the map.
 */
#include "config/browser_config.h"

#include <chrono>
#include <cmath>
#include <utility>

#include "base/text.h"
#include "config/value_syntax.h"

namespace pixtrand::config {
namespace {

using namespace std::chrono_literals;

// One browser.header item split at its first '=' into name and value. The
// browser refuses a header that is not HTTP (RFC 9110 token and field value),
// which would fail every render; the messages name the header, never its
// value (it may be a credential).
base::Result<std::pair<std::string, std::string>> parseHeader(const std::string& item) {
  // Only the first '=' separates, so a value may contain more of them: "X-Key=a=b" becomes the
  // name "X-Key" and the value "a=b".
  const size_t eq = item.find('=');
  if (eq == std::string::npos) return base::Fail("invalid browser header, missing =: " + item);
  if (eq == 0) return base::Fail("invalid browser header, empty name: " + item);
  // When '=' is the last character, eq + 1 equals the length of the item. substr allows that start
  // and gives an empty value.
  std::string name = item.substr(0, eq), value = item.substr(eq + 1);
  // The name is checked before the value, so the message about a bad value quotes a name already
  // known to be a token.
  if (!base::IsHTTPToken(name)) {
    return base::Fail("invalid browser header " + base::Quote(name) +
                      ": the name must be an HTTP token (letters, digits and !#$%&'*+-.^_`|~)");
  }
  if (!base::IsHTTPFieldValue(value)) {
    return base::Fail("invalid browser header " + base::Quote(name) +
                      ": the value must be an HTTP field value (no control characters, no blank at "
                      "either end)");
  }
  return std::pair{std::move(name), std::move(value)};
}

// The returned validator owns its message, as it outlives this call inside the Flag. It reads the
// value as int64_t, and std::get throws for another type, so it belongs only on flags of type
// kInt64. The bound is inclusive: 100 passes, 99 does not.
Validator atLeast100(std::string message) {
  return [message = std::move(message)](const FlagValue& v) -> base::Status {
    if (std::get<int64_t>(v) < 100) return base::Fail(message);
    return base::Ok();
  };
}

// Like atLeast100, but a negative number passes as "no limit". That leaves one refused band, 0 to
// 99: -1 and 100 pass, while 0 and 99 fail. Zero is therefore not a way to switch a maximum off.
Validator atLeast100OrNegative(std::string message) {
  return [message = std::move(message)](const FlagValue& v) -> base::Status {
    const int64_t n = std::get<int64_t>(v);
    if (n >= 0 && n < 100) return base::Fail(message);
    return base::Ok();
  };
}

// "<what> must be from 0 to <max> (got n)" outside 0..max.
Validator fromZeroTo(int64_t max, std::string what) {
  // Both ends are allowed. With max 19 and "browser nice", 0 and 19 pass, and 20 gives "browser
  // nice must be from 0 to 19 (got 20)". As with the other number validators, the flag must be of
  // type kInt64.
  return [max, what = std::move(what)](const FlagValue& v) -> base::Status {
    const int64_t n = std::get<int64_t>(v);
    if (n < 0 || n > max) {
      return base::Fail(what + " must be from 0 to " + std::to_string(max) + " (got " + std::to_string(n) +
                        ")");
    }
    return base::Ok();
  };
}

// Builds a duration option with one environment variable and no validator, so zero and negative
// durations get through. The timeouts rely on this, as their help text gives "<= 0" the meaning of
// disabled. An option that must be positive needs a Flag written out with its own check, as the
// readiness iteration interval has.
Flag durationFlag(const char* name, const char* env, base::Duration def, std::string help) {
  return Flag{
      .name = name,
      .sources = FromConfig(name, {env}),
      .type = FlagType::kDuration,
      .default_value = def,
      .help = std::move(help),
  };
}

// The default is fixed at false, so an option for something that is on by default has to be worded
// the other way round, as the "disable" options and the portrait option are.
Flag boolFlag(const char* name, const char* env, std::string help) {
  return Flag{
      .name = name,
      .sources = FromConfig(name, {env}),
      .type = FlagType::kBool,
      .default_value = false,
      .help = std::move(help),
  };
}

}  // namespace

// Relies on each member copying itself fully. A member added later that points to changeable data
// would be shared between the copies, and would need copying by hand here.
BrowserConfig BrowserConfig::DeepClone() const {
  // Every member is a value except the time zone, which nothing changes:
  // a copy owns its own flags, cookie list and header map.
  return *this;
}

// The probe is stored in the validator of the namespacing option and is not called while the list
// is built. This lets the server command declare its options before the run scope exists: the
// probe looks the scope up when it is called. An empty probe switches the check off, so the option
// is then accepted untested.
std::vector<Flag> BrowserFlags(SandboxProbe probe) {
  return {
      Flag{
          .name = kBrowserPathFlag,
          .sources = FromConfig(kBrowserPathFlag, {"BROWSER_PATH"}),
          .type = FlagType::kString,
          .default_value = std::string("chromium"),
          .help = "The path to the browser's binary. This is resolved against PATH.",
      },
      Flag{
          .name = kBrowserFlagFlag,
          .aliases = {"browser.flags"},
          .sources = FromConfig(kBrowserFlagFlag, {"BROWSER_FLAG"}),
          .type = FlagType::kStringList,
          .default_value = std::vector<std::string>{},
          .help = "Flags to pass to the browser. These are syntaxed `${flag}` or `${flag}=${value}`.",
      },
      boolFlag(kBrowserGPUFlag, "BROWSER_GPU", "Enable GPU support in the browser."),
      boolFlag(kBrowserSandboxFlag, "BROWSER_SANDBOX",
               "Enable the browser's sandbox. Sets the `no-sandbox` flag to `false` for you."),
      Flag{
          .name = kBrowserNamespacedFlag,
          .sources = FromConfig(kBrowserNamespacedFlag, {"BROWSER_NAMESPACED"}),
          .type = FlagType::kBool,
          .default_value = false,
          .help =
              "Enable namespacing the browser. This requires Linux and the CAP_SYS_ADMIN and CAP_SYS_CHROOT "
              "capabilities, or a privileged user.",
          .validate = [probe = std::move(probe)](const FlagValue& v) -> base::Status {
            // The value is tested first, so the probe, which starts a sandboxed process in the
            // server command, costs nothing while namespacing is off. The test of probe itself is
            // needed because calling an empty std::function throws.
            if (!std::get<bool>(v) || !probe) return base::Ok();
            if (auto supported = probe(); !supported) {
              // The probe's own error is attached as the cause, so the reason, such as a cancelled
              // run scope, is kept beside the general message.
              return base::Fail(base::Error::WithCause("browser namespacing is not supported on this system",
                                                       supported.error()));
            }
            return base::Ok();
          },
      },
      Flag{
          .name = kBrowserTimeZoneFlag,
          .aliases = {"browser.tz", "browser.time-zone"},
          .sources = FromConfig(kBrowserTimeZoneFlag, {"BROWSER_TIMEZONE", "TZ"}),
          .type = FlagType::kString,
          .default_value = std::string("Etc/UTC"),
          .help = "The timezone for the browser to use, e.g. 'America/New_York'.",
      },
      Flag{
          .name = kBrowserHeaderFlag,
          .aliases = {"browser.headers"},
          .sources = FromConfig(kBrowserHeaderFlag, {"BROWSER_HEADER"}),
          .type = FlagType::kStringList,
          .default_value = std::vector<std::string>{},
          .help = "Headers to add to every request the browser makes. Syntax is `${key}=${value}`. May be "
                  "repeated.",
          .validate = [](const FlagValue& v) -> base::Status {
            // Stops at the first bad item, and an empty list passes. The parsed pairs are dropped
            // here, since a validator can only accept or refuse; BrowserConfigFromCommand parses
            // the items again to keep them.
            for (const std::string& item : std::get<std::vector<std::string>>(v)) {
              if (auto header = parseHeader(item); !header) return base::Fail(header.error());
            }
            return base::Ok();
          },
          // Header values are often credentials (Authorization, an API key
          // for the dashboard's proxy): a refused value is never repeated in
          // the message, only the header's name.
          .sensitive = true,
      },
      durationFlag(kBrowserTimeBetweenScrollsFlag, "BROWSER_TIME_BETWEEN_SCROLLS", 50ms,
                   "The time between scroll events when capturing a full-page screenshot."),
      durationFlag(
          kBrowserReadinessTimeoutFlag, "BROWSER_READINESS_TIMEOUT", 30s,
          "The maximum time to wait for a web-page to become ready (i.e. no longer loading anything). "
          "If <= 0, the timeout is disabled."),
      Flag{
          .name = kBrowserReadinessIterationIntervalFlag,
          .type = FlagType::kDuration,
          .default_value = base::Duration(100ms),
          .help = "How long to wait between each iteration of checking whether the page is ready. Must be "
                  "positive.",
          .validate = [](const FlagValue& v) -> base::Status {
            const auto d = std::get<base::Duration>(v);
            // Zero is refused along with negative values. For the timeouts "<= 0" means disabled,
            // but a wait between two checks has no such meaning.
            if (d <= base::Duration::zero()) {
              return base::Fail("browser readiness iteration-interval must be positive (got " +
                                base::FormatDuration(d) + ")");
            }
            return base::Ok();
          },
      },
      durationFlag(
          kBrowserReadinessPriorWaitFlag, "BROWSER_READINESS_PRIOR_WAIT", 1s,
          "The time to wait before checking for how ready the page is. This lets you force the webpage "
          "to take a beat and just do its thing before the service starts looking for whether it's "
          "time to render anything. If <= 0, this is disabled."),
      boolFlag(kBrowserReadinessDisableQueryWaitFlag, "BROWSER_READINESS_DISABLE_QUERY_WAIT",
               "Disable waiting for queries to finish before capturing."),
      durationFlag(
          kBrowserReadinessFirstQueryTimeoutFlag, "BROWSER_READINESS_GIVE_UP_ON_FIRST_QUERY", 3s,
          "How long to wait before giving up on a first query being registered. If <= 0, the give-up "
          "is disabled."),
      durationFlag(kBrowserReadinessQueriesTimeoutFlag, "BROWSER_READINESS_GIVE_UP_ON_ALL_QUERIES", 0s,
                   "How long to wait before giving up on all running queries. If <= 0, the give-up is "
                   "disabled."),
      boolFlag(kBrowserReadinessDisableNetworkWaitFlag, "BROWSER_READINESS_DISABLE_NETWORK_WAIT",
               "Disable waiting for network requests to finish before capturing."),
      durationFlag(kBrowserReadinessNetworkIdleTimeoutFlag, "BROWSER_READINESS_NETWORK_IDLE_TIMEOUT", 0s,
                   "How long to wait before giving up on the network being idle. If <= 0, the timeout is "
                   "disabled."),
      boolFlag(kBrowserReadinessDisableDOMHashCodeWaitFlag, "BROWSER_READINESS_DISABLE_DOM_HASHCODE_WAIT",
               "Disable waiting for the DOM to stabilize (i.e. not change) before capturing."),
      durationFlag(
          kBrowserReadinessDOMHashCodeTimeoutFlag, "BROWSER_READINESS_DOM_HASHCODE_TIMEOUT", 0s,
          "How long to wait before giving up on the DOM stabilizing (i.e. not changing). If <= 0, the "
          "timeout is disabled."),
      Flag{
          .name = kBrowserMinWidthFlag,
          .sources = FromConfig(kBrowserMinWidthFlag, {"BROWSER_MIN_WIDTH"}),
          .type = FlagType::kInt64,
          .default_value = int64_t{1000},
          .help = "The minimum width of the browser viewport. This is the default width in requests.",
          .validate = atLeast100("browser min-width must be at least 100"),
      },
      Flag{
          .name = kBrowserMinHeightFlag,
          .sources = FromConfig(kBrowserMinHeightFlag, {"BROWSER_MIN_HEIGHT"}),
          .type = FlagType::kInt64,
          .default_value = int64_t{500},
          .help = "The minimum height of the browser viewport. This is the default height in requests.",
          .validate = atLeast100("browser min-height must be at least 100"),
      },
      Flag{
          .name = kBrowserMaxWidthFlag,
          .sources = FromConfig(kBrowserMaxWidthFlag, {"BROWSER_MAX_WIDTH"}),
          .type = FlagType::kInt64,
          .default_value = int64_t{3000},
          .help = "The maximum width of the browser viewport. Requests cannot request a larger width than "
                  "this. Negative means ignored.",
          .validate =
              atLeast100OrNegative("browser max-width must be at least 100, or negative to be ignored"),
      },
      Flag{
          .name = kBrowserMaxHeightFlag,
          .sources = FromConfig(kBrowserMaxHeightFlag, {"BROWSER_MAX_HEIGHT"}),
          .type = FlagType::kInt64,
          .default_value = int64_t{3000},
          .help = "The maximum height of the browser viewport. Requests cannot request a larger height than "
                  "this, except for when capturing full-page screenshots. Negative means ignored.",
          .validate =
              atLeast100OrNegative("browser max-height must be at least 100, or negative to be ignored"),
      },
      Flag{
          .name = kBrowserPageScaleFactorFlag,
          .sources = FromConfig(kBrowserPageScaleFactorFlag, {"BROWSER_PAGE_SCALE_FACTOR"}),
          .type = FlagType::kFloat64,
          .default_value = 1.0,
          .help = "The page scale factor of the browser.",
          // The browser refuses any other factor, which would fail every render.
          .validate = [](const FlagValue& v) -> base::Status {
            const double f = std::get<double>(v);
            // The test for finite values is needed beside the comparison: NaN compares false with
            // everything, so "f <= 0" would let it through, and positive infinity is above zero.
            if (!std::isfinite(f) || f <= 0) {
              return base::Fail("browser page-scale-factor must be a positive number (got " + FormatValue(v) +
                                ")");
            }
            return base::Ok();
          },
      },
      boolFlag(kBrowserPortraitFlag, "BROWSER_PORTRAIT",
               "Use a portrait viewport instead of the default landscape."),
      Flag{
          .name = kBrowserNiceFlag,
          .sources = FromConfig(kBrowserNiceFlag, {"BROWSER_NICE"}),
          .type = FlagType::kInt64,
          .default_value = int64_t{10},
          .help = "How much lower the browsers' CPU priority is than the server's: a nice increment from 0 "
                  "to 19, added to the server's own for every browser and its helpers. The server then "
                  "answers health checks, metrics and refusals at once while browsers take every core. 0 "
                  "runs browsers at the server's priority.",
          .validate = fromZeroTo(19, "browser nice"),
      },
      Flag{
          .name = kBrowserStandbyFlag,
          .sources = FromConfig(kBrowserStandbyFlag, {"BROWSER_STANDBY"}),
          .type = FlagType::kInt64,
          .default_value = int64_t{1},
          .help =
              "How many browsers to keep started ahead of need, from 0 to 8, so that a render finds its "
              "browser already running. Each is used by one render only and costs the memory of an idle "
              "browser while it waits. 0 starts every browser when its render begins. Namespaced browsers "
              "are never started ahead.",
          .validate = fromZeroTo(kMaxStandby, "browser standby"),
      },
  };
}

// Steps that can fail come first and plain copies last; on an error the half-filled record is
// dropped and only the error is returned. Limits that concern a single number, such as the range
// of the nice value, are left to the validators in BrowserFlags and are not checked again here, so
// a new option with a limit needs its validator there.
base::Result<BrowserConfig> BrowserConfigFromCommand(const Command& command) {
  BrowserConfig cfg;

  const std::string zone = command.String(kBrowserTimeZoneFlag);
  // An option set to the empty text means UTC and never reaches LoadTimeZone. When the option is
  // not set at all, its default "Etc/UTC" takes the other branch and is loaded by name.
  if (zone.empty()) {
    cfg.TimeZone = UTC();
  } else {
    // A zone name has no validator in BrowserFlags, so an unknown one is first refused here, after
    // the options have been resolved.
    auto loaded = LoadTimeZone(zone);
    if (!loaded) {
      return base::Fail(base::Error::Wrap("invalid browser timezone " + base::Quote(zone), loaded.error()));
    }
    cfg.TimeZone = *loaded;
  }

  // With no items the record's Headers member is left as it was constructed, rather than being
  // assigned an empty map.
  if (const auto items = command.StringList(kBrowserHeaderFlag); !items.empty()) {
    HeaderMap headers;
    for (const std::string& item : items) {
      auto header = parseHeader(item);
      if (!header) return base::Fail(header.error());
      // A repeated name replaces the earlier entry, so the last one wins: "X-Team=a" followed by
      // "X-Team=b" sends only "b". Plain insert would keep the first instead.
      headers.insert_or_assign(std::move(header->first), std::move(header->second));
    }
    cfg.Headers = std::move(headers);
  }

  cfg.MinWidth = command.Int64(kBrowserMinWidthFlag);
  cfg.MinHeight = command.Int64(kBrowserMinHeightFlag);
  cfg.MaxWidth = command.Int64(kBrowserMaxWidthFlag);
  cfg.MaxHeight = command.Int64(kBrowserMaxHeightFlag);
  // Compares two options, which a validator cannot do as it sees only its own value. A negative
  // maximum means no limit and must skip the comparison, or -1 would count as smaller than any
  // minimum. Equal values pass: a minimum of 1000 goes with a maximum of 1000, but a maximum of
  // 800 is refused. Raising only the minimum above the default maximum of 3000 fails here too.
  if (cfg.MaxWidth >= 0 && cfg.MaxWidth < cfg.MinWidth) {
    return base::Fail("browser min-width (" + std::to_string(cfg.MinWidth) +
                      ") cannot be larger than max-width (" + std::to_string(cfg.MaxWidth) + ")");
  }
  // The same rule for heights, checked on its own. With the default minimum of 500, a maximum of
  // 400 passes its validator, being at least 100, and is refused only here.
  if (cfg.MaxHeight >= 0 && cfg.MaxHeight < cfg.MinHeight) {
    return base::Fail("browser min-height (" + std::to_string(cfg.MinHeight) +
                      ") cannot be larger than max-height (" + std::to_string(cfg.MaxHeight) + ")");
  }

  // Nothing from here on returns an error; each value is copied as the command resolved it.
  cfg.Path = command.String(kBrowserPathFlag);
  cfg.Flags = command.StringList(kBrowserFlagFlag);
  cfg.GPU = command.Bool(kBrowserGPUFlag);
  cfg.Sandbox = command.Bool(kBrowserSandboxFlag);
  // The sandbox probe ran in this option's validator when the options were resolved, and is not
  // repeated here.
  cfg.Namespaced = command.Bool(kBrowserNamespacedFlag);
  cfg.TimeBetweenScrolls = command.Duration(kBrowserTimeBetweenScrollsFlag);
  // The readiness durations are copied with their sign, so code that reads them must treat zero
  // and negative values as disabled rather than as a wait that is already over.
  // ReadinessIterationInterval is the exception, as its validator lets only positive values
  // through.
  cfg.ReadinessTimeout = command.Duration(kBrowserReadinessTimeoutFlag);
  cfg.ReadinessIterationInterval = command.Duration(kBrowserReadinessIterationIntervalFlag);
  cfg.ReadinessPriorWait = command.Duration(kBrowserReadinessPriorWaitFlag);
  cfg.ReadinessDisableQueryWait = command.Bool(kBrowserReadinessDisableQueryWaitFlag);
  cfg.ReadinessFirstQueryTimeout = command.Duration(kBrowserReadinessFirstQueryTimeoutFlag);
  cfg.ReadinessQueriesTimeout = command.Duration(kBrowserReadinessQueriesTimeoutFlag);
  cfg.ReadinessDisableNetworkWait = command.Bool(kBrowserReadinessDisableNetworkWaitFlag);
  cfg.ReadinessNetworkIdleTimeout = command.Duration(kBrowserReadinessNetworkIdleTimeoutFlag);
  cfg.ReadinessDisableDOMHashCodeWait = command.Bool(kBrowserReadinessDisableDOMHashCodeWaitFlag);
  cfg.ReadinessDOMHashCodeTimeout = command.Duration(kBrowserReadinessDOMHashCodeTimeoutFlag);
  cfg.PageScaleFactor = command.Float64(kBrowserPageScaleFactorFlag);
  // The option and the field have opposite senses: portrait is off by default, which makes
  // Landscape true.
  cfg.Landscape = !command.Bool(kBrowserPortraitFlag);
  cfg.Nice = command.Int64(kBrowserNiceFlag);
  // Already held to 0 to kMaxStandby by the validator; 0 means that no browser is started ahead of
  // its render.
  cfg.Standby = command.Int64(kBrowserStandbyFlag);
  return cfg;
}

}  // namespace pixtrand::config
