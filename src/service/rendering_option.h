// Rendering options: how one request adjusts its own copy of the browser
// configuration (time zone, cookies, headers, viewport, scale, orientation).
//
// A RenderingOption takes the current copy by value and returns the next one
// or an error. The render applies a request's options in order to a
// DeepClone of the service's configuration, so no request can change another
// request's configuration or the service's own. Every option error wraps
// ErrInvalidBrowserOption, so the endpoint can answer it as a bad request;
// its text is "invalid browser option: <reason>". Options are plain values;
// thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "config/browser_config.h"
#include "config/time_zone.h"

namespace pixtrand::service {

// "invalid browser option".
extern const base::Error ErrInvalidBrowserOption;

using RenderingOption = std::function<base::Result<config::BrowserConfig>(config::BrowserConfig)>;

// TimeZone = zone. Fails when the zone is absent or its name is empty.
RenderingOption WithTimeZone(config::TimeZonePtr zone);
// Appends a cookie with these three parameters (after those already there).
RenderingOption WithCookie(std::string name, std::string value, std::string domain);
// Sets the header (creating the header map if absent); a value under exactly
// the same name is replaced. Fails when the name is empty.
RenderingOption WithHeader(std::string name, std::string value);
// MinWidth and MinHeight from the requested size: -1 leaves a dimension
// unchanged; a request below the configured minimum keeps the minimum; one
// above a positive maximum gets the maximum.
RenderingOption WithViewport(int64_t width, int64_t height);
// PageScaleFactor = factor. Fails unless the factor is finite and above zero.
RenderingOption WithPageScaleFactor(double factor);
RenderingOption WithLandscape(bool landscape);

}  // namespace pixtrand::service
