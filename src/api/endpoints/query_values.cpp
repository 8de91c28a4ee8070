/*
 * Turns query text into integers, floating-point numbers and durations, or into an error.
 * IsWholeSeconds is the shared test for "only digits": the integer parser applies it to what
 * follows the sign, and the timeout parser uses it to choose between a count of seconds and a
 * duration with units. Numbers go through std::from_chars, which ignores the locale, and count
 * only when the whole text was consumed.
 */
#include "api/endpoints/query_values.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "base/text.h"

namespace pixtrand::api {
namespace {

base::Error invalid(std::string_view what, std::string_view text) {
  return base::Error::New("invalid " + std::string(what) + " " + base::Quote(text));
}
base::Error outOfRange(std::string_view what, std::string_view text) {
  return base::Error::New(std::string(what) + " out of range " + base::Quote(text));
}

}  // namespace

base::Result<int64_t> ParseInteger(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // This also refuses a second sign: "+-1" leaves "-1", which is not all digits.
  if (digits.empty() || !IsWholeSeconds(digits)) return base::Fail(invalid("integer", text));
  // Parsed as the magnitude, so that the most negative value fits too.
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // A negative number may have the magnitude 2^63, one more than a positive one.
  const uint64_t limit = negative ? uint64_t{1} << 63 : uint64_t(std::numeric_limits<int64_t>::max());
  if (ec == std::errc::result_out_of_range || magnitude > limit)
    return base::Fail(outOfRange("integer", text));
  if (ec != std::errc() || end != digits.data() + digits.size()) return base::Fail(invalid("integer", text));
  // Negated while still unsigned, where wrapping is defined: for 2^63 the result is 2^63 again,
  // which converts to the lowest int64_t.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

base::Result<double> ParseFloat(std::string_view text) {
  std::string_view body = text;
  // from_chars takes a leading "-" but no "+".
  if (body.size() > 1 && body.front() == '+' && body[1] != '-' && body[1] != '+') body.remove_prefix(1);
  // Only the plain forms: no "nan(...)" payloads, no hexadecimal.
  if (body.empty() || body.find_first_of("()xX") != std::string_view::npos) {
    return base::Fail(invalid("number", text));
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) return base::Fail(outOfRange("number", text));
  // "1.5x" yields 1.5 but stops at the x, so the leftover text refuses it.
  if (ec != std::errc() || end != body.data() + body.size()) return base::Fail(invalid("number", text));
  return value;
}

bool IsWholeSeconds(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

base::Result<base::Duration> ParseTimeout(std::string_view text) {
  // A sign sends the text to the duration parser too, so "-5" is not read as minus five seconds.
  if (!IsWholeSeconds(text)) return base::ParseDuration(text);
  const auto seconds = ParseInteger(text);
  if (!seconds) return base::Fail(seconds.error());
  // This is 9223372036; one more would overflow the multiplication below. The text has no sign
  // here, so no lower bound is needed.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (*seconds > kMaxSeconds) {
    return base::Fail(base::Error::New("timeout of " + std::string(text) + " seconds is out of range"));
  }
  return base::Duration(*seconds * 1'000'000'000);
}

}  // namespace pixtrand::api
