// What of a DevTools message may reach a log line. The driver hands every
// message it sends and receives to its debug hook; the render's log hooks
// pass each message through redactDevToolsMessage first, so that no log
// line, at any level, carries:
//   - a header value: every value below a member named "headers" or
//     "requestHeaders" (extra headers set for the render, the headers of a
//     paused request being continued, the headers the browser reports for a
//     request or response), and the raw header texts "headersText" and
//     "requestHeadersText";
//   - a cookie value: every value below "cookie", "cookies",
//     "associatedCookies", "blockedCookies" and "exemptedCookies", and the
//     "value" member of a command's params (the render key in
//     "Network.setCookie");
// and so that no line grows without bound: a string longer than
// kMaxLoggedString bytes (a screenshot or PDF as Base64, a script) is cut
// with a note of its full size, and the whole message at kMaxLoggedMessage.
// Member names, and the "name" members below headers and cookies, are kept,
// so the line still shows which headers and cookies were involved.
//
// A message that is not well-formed JSON is replaced by a note of its size.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pixtrand::service {

inline constexpr size_t kMaxLoggedString = 1024;
inline constexpr size_t kMaxLoggedMessage = 64 * 1024;
// What a redacted value is replaced with.
inline constexpr std::string_view kRedacted = "[redacted]";

// The message as it may be logged (see above).
std::string redactDevToolsMessage(std::string_view message);

// Whether text looks like a DevTools message (a JSON object), to be redacted
// before it is logged.
bool isDevToolsMessage(std::string_view text);

}  // namespace pixtrand::service
