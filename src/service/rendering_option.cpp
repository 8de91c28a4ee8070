/*
 * Builds closures that each take a browser configuration by value, check or change one part of it,
 * and return it or an error. Arguments are captured when the option is made, but the checks run
 * only when it is called, so a bad value surfaces while options are being applied. Every failure
 * goes through one helper, which fixes both its text and its cause.
 */
#include "service/rendering_option.h"

#include <cmath>
#include <utility>

namespace pixtrand::service {

const base::Error ErrInvalidBrowserOption = base::Error::New("invalid browser option");

namespace {

// The sentinel is attached as the cause as well as quoted in the text, so base::Is still
// recognises the error after a caller wraps it.
base::Result<config::BrowserConfig> invalid(std::string_view reason) {
  return base::Fail(base::Error::WithCause(ErrInvalidBrowserOption.Message() + ": " + std::string(reason),
                                           ErrInvalidBrowserOption));
}

// The viewport dimension for a requested size: never below the configured
// minimum, never above a positive maximum; -1 means unchanged.
int64_t clampDimension(int64_t requested, int64_t minimum, int64_t maximum) {
  // With bounds 1000 and 3000, 800 gives 1000, 1234 stays and 5000 gives 3000. With a maximum of 0
  // or -1, 5000 stays.
  if (requested == -1 || requested < minimum) return minimum;
  if (maximum > 0 && maximum < requested) return maximum;
  return requested;
}

}  // namespace

RenderingOption WithTimeZone(config::TimeZonePtr zone) {
  return [zone = std::move(zone)](config::BrowserConfig cfg) -> base::Result<config::BrowserConfig> {
    if (zone == nullptr) return invalid("time-zone location was nil");
    if (zone->Name().empty()) return invalid("time-zone name is empty");
    cfg.TimeZone = zone;
    return cfg;
  };
}

RenderingOption WithCookie(std::string name, std::string value, std::string domain) {
  return [cookie =
              config::CookieParam{
                  .Name = std::move(name), .Value = std::move(value), .Domain = std::move(domain)}](
             config::BrowserConfig cfg) -> base::Result<config::BrowserConfig> {
    cfg.Cookies.push_back(cookie);
    return cfg;
  };
}

RenderingOption WithHeader(std::string name, std::string value) {
  return [name = std::move(name),
          value = std::move(value)](config::BrowserConfig cfg) -> base::Result<config::BrowserConfig> {
    if (name.empty()) return invalid("header name was empty");
    // Headers is an optional, so it must hold a map before the insertion below dereferences it.
    if (!cfg.Headers) cfg.Headers.emplace();
    cfg.Headers->insert_or_assign(name, value);
    return cfg;
  };
}

RenderingOption WithViewport(int64_t width, int64_t height) {
  return [width, height](config::BrowserConfig cfg) -> base::Result<config::BrowserConfig> {
    // The result becomes the new minimum, so a later viewport option starts from it: 1234 followed
    // by 1100 leaves 1234.
    cfg.MinWidth = clampDimension(width, cfg.MinWidth, cfg.MaxWidth);
    cfg.MinHeight = clampDimension(height, cfg.MinHeight, cfg.MaxHeight);
    return cfg;
  };
}

RenderingOption WithPageScaleFactor(double factor) {
  return [factor](config::BrowserConfig cfg) -> base::Result<config::BrowserConfig> {
    // The browser refuses anything else, and an overflowed request value
    // arrives here as an infinity.
    if (!std::isfinite(factor)) return invalid("page scale factor must be a finite number");
    // This comparison is false for NaN, so the check above is what stops it.
    if (factor <= 0) return invalid("page scale factor must be positive");
    cfg.PageScaleFactor = factor;
    return cfg;
  };
}

RenderingOption WithLandscape(bool landscape) {
  return [landscape](config::BrowserConfig cfg) -> base::Result<config::BrowserConfig> {
    cfg.Landscape = landscape;
    return cfg;
  };
}

}  // namespace pixtrand::service
