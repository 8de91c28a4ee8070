/*
 * Converts between duration text and signed nanosecond counts. Both directions work on an unsigned
 * magnitude and treat the sign separately, because the lowest int64_t has no positive counterpart.
 * Parsing consumes one number and unit per round and adds them up, with range checks along the
 * way; formatting peels off the fraction with fmtFrac and then splits whole seconds into minutes
 * and hours.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>

#include "base/text.h"

namespace pixtrand::base {
namespace {

// The magnitude limit while parsing. It is one more than the largest positive result, so the
// positive case is narrowed again at the end.
constexpr uint64_t kMaxAbs = uint64_t{1} << 63;  // |INT64_MIN|

struct Unit {
  std::string_view name;
  uint64_t nanos;
};
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek mu
    {"ms", 1000 * 1000},
    {"s", 1000ULL * 1000 * 1000},
    {"m", 60ULL * 1000 * 1000 * 1000},
    {"h", 3600ULL * 1000 * 1000 * 1000},
};

Error invalid(std::string_view text) { return Error::New("invalid duration " + Quote(text)); }

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  // Only a lone zero, signed or not, may go without a unit; "50" fails further down.
  if (text == "0") return Duration(0);
  if (text.empty()) return Fail(invalid(orig));
  uint64_t total = 0;
  while (!text.empty()) {
    if (!(text[0] == '.' || (text[0] >= '0' && text[0] <= '9'))) return Fail(invalid(orig));
    // Integer part.
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Tested before multiplying, so a number that passes stays below 2^63. The flag is needed
      // because whole may wrap on later digits and look small again.
      if (whole > (kMaxAbs - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
      ++i;
    }
    if (overflow) return Fail(invalid(orig));
    const bool had_whole = i > 0;
    // Fraction.
    uint64_t frac = 0;
    uint64_t scale = 1;
    bool had_frac = false;
    if (i < text.size() && text[i] == '.') {
      ++i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        had_frac = true;
        // Stops scale at 10^18, so 18 fraction digits count and further ones are read but ignored.
        // Without the limit frac and scale would wrap.
        if (scale <= std::numeric_limits<uint64_t>::max() / 10 / 10) {
          frac = frac * 10 + static_cast<uint64_t>(text[i] - '0');
          scale *= 10;
        }
        ++i;
      }
    }
    if (!had_whole && !had_frac) return Fail(invalid(orig));
    // Unit.
    size_t u = i;
    while (u < text.size() && text[u] != '.' && !(text[u] >= '0' && text[u] <= '9')) ++u;
    if (u == i) return Fail(Error::New("missing unit in duration " + Quote(orig)));
    // The unit is everything up to the next digit or dot: "1h2m" gives "h" first, while "1 s"
    // gives " s", which matches no unit.
    const std::string_view unit_name = text.substr(i, u - i);
    const Unit* unit = nullptr;
    for (const auto& candidate : kUnits) {
      if (candidate.name == unit_name) unit = &candidate;
    }
    if (unit == nullptr) {
      return Fail(Error::New("unknown unit " + Quote(unit_name) + " in duration " + Quote(orig)));
    }
    // Dividing the limit avoids overflow in the product below. For hours the largest whole number
    // let through is 2562047.
    if (whole > kMaxAbs / unit->nanos) return Fail(invalid(orig));
    uint64_t v = whole * unit->nanos;
    // For "1.5s" frac is 5 and scale is 10, so 5 * 10^9 / 10 adds 500000000 ns to the whole
    // second. Anything below a nanosecond is cut off.
    if (frac > 0) {
      // frac/scale * unit, computed in long double to keep the fraction exact enough.
      v += static_cast<uint64_t>(static_cast<long double>(frac) * unit->nanos / scale);
      if (v > kMaxAbs) return Fail(invalid(orig));
    }
    total += v;
    if (total > kMaxAbs) return Fail(invalid(orig));
    text.remove_prefix(u);
  }
  // Negating while still unsigned lets a magnitude of 2^63 become INT64_MIN.
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > kMaxAbs - 1) return Fail(invalid(orig));
  return Duration(static_cast<int64_t>(total));
}

namespace {

// Writes v/10^prec with trailing zeros of the fraction dropped.
std::string fmtFrac(uint64_t v, int prec, uint64_t* rest) {
  std::string digits;
  bool print = false;
  // Digits come off the low end and are kept from the first non-zero one on: 2200000 with prec 6
  // gives ".2" and leaves 2 in rest. With prec 0 the text is empty and rest is v.
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) digits.insert(digits.begin(), '.');
  *rest = v;
  return digits;
}

}  // namespace

std::string FormatDuration(Duration d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // The subtraction is unsigned because negating INT64_MIN as a signed value would overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000ULL * 1000 * 1000) {
    int prec = 0;
    std::string unit;
    if (u < 1000) {
      unit = "ns";
    } else if (u < 1000 * 1000) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    uint64_t whole = 0;
    const std::string frac = fmtFrac(u, prec, &whole);
    out = std::to_string(whole) + frac + unit;
  } else {
    uint64_t whole = 0;
    const std::string frac = fmtFrac(u, 9, &whole);
    // Each larger unit is put in front, and smaller ones stay even when zero: 3600 seconds become
    // "0s", "0m0s", then "1h0m0s". Hours are not split into days.
    out = std::to_string(whole % 60) + frac + "s";
    whole /= 60;
    if (whole > 0) {
      out = std::to_string(whole % 60) + "m" + out;
      whole /= 60;
      if (whole > 0) out = std::to_string(whole) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace pixtrand::base
