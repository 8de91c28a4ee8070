// Formatted-log functions of the driver: a format text (fmt syntax, checked
// against its arguments at compile time) and its arguments, formatted only
// by a receiver that wants the text.
//
// The driver reports through three such functions (information, errors and
// debug traffic, see Browser) and the transport through one (Conn):
//
//   Logf(errf_, "executor for {} already exists", base::Quote(sessionId));
//
// Arguments are texts and numbers only (no other kind reaches a receiver),
// and are references: valid only during the call. A receiver formats with
// FormatLog. Thread-safe.
#pragma once

#include <fmt/core.h>

#include <concepts>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace pixtrand::cdp {

// A formatted-log function. Absent (empty) means "no output".
using LogFunc = std::function<void(fmt::string_view format, fmt::format_args args)>;

// What a driver log line may carry: texts and numbers.
template <class T>
concept LogValue =
    std::is_arithmetic_v<std::remove_cvref_t<T>> || std::convertible_to<const T&, std::string_view>;

// Calls f (when present) with the format and arguments.
template <LogValue... A>
void Logf(const LogFunc& f, fmt::format_string<A...> format, A&&... args) {
  if (f) f(format, fmt::make_format_args(args...));
}

// The text of a log call, for a receiver.
inline std::string FormatLog(fmt::string_view format, fmt::format_args args) {
  return fmt::vformat(format, args);
}

}  // namespace pixtrand::cdp
