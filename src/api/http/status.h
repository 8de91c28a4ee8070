// HTTP status codes and their standard reason phrases ("OK", "Bad Request",
// "Too Many Requests", ...), as written in status lines, error replies and
// request logs. Pure functions; thread-safe.
#pragma once

#include <string_view>

namespace pixtrand::api {

inline constexpr int kStatusContinue = 100;
inline constexpr int kStatusOK = 200;
inline constexpr int kStatusNoContent = 204;
inline constexpr int kStatusMovedPermanently = 301;
inline constexpr int kStatusNotModified = 304;
inline constexpr int kStatusBadRequest = 400;
inline constexpr int kStatusUnauthorized = 401;
inline constexpr int kStatusForbidden = 403;
inline constexpr int kStatusNotFound = 404;
inline constexpr int kStatusMethodNotAllowed = 405;
inline constexpr int kStatusRequestTimeout = 408;
inline constexpr int kStatusRequestEntityTooLarge = 413;
inline constexpr int kStatusTooManyRequests = 429;
inline constexpr int kStatusRequestHeaderFieldsTooLarge = 431;
inline constexpr int kStatusInternalServerError = 500;
inline constexpr int kStatusServiceUnavailable = 503;
inline constexpr int kStatusGatewayTimeout = 504;
inline constexpr int kStatusHTTPVersionNotSupported = 505;

// The reason phrase of a registered status code; "" for an unknown code.
std::string_view StatusText(int code);

// Whether a reply with this status may carry a body (not 1xx, 204 or 304).
constexpr bool BodyAllowedForStatus(int code) {
  return !((code >= 100 && code <= 199) || code == kStatusNoContent || code == kStatusNotModified);
}

}  // namespace pixtrand::api
