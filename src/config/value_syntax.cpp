/*
 * Converts between the text of an option and its typed FlagValue. ParseValue picks a parser by
 * FlagType, and FormatValue goes the other way through a visitor. The integer parsers share
 * parseMagnitude, which reads the digits against an upper limit and knows nothing of signs;
 * ParseInt64 strips the sign first. Malformed text and a number out of range give different
 * messages throughout.
 */
#include "config/value_syntax.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/text.h"

namespace pixtrand::config {
namespace {

// Changes only ASCII letters and ignores the locale, so other bytes pass through and fail the
// digit tests later.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only stand between two digits, or between a base prefix
// and a digit.
bool underscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which makes "0x_1" valid.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = lower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // Catches a leading underscore and a doubled one: in "1__0" the second finds '_' as the last
      // thing seen.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // An underscore at the end, as in "1_", has no digit after it.
  return saw != '_';
}

// kSyntax wins over kRange when both apply. parseMagnitude writes its result only with kNone.
enum class IntError { kNone, kSyntax, kRange };

// The magnitude of an unsigned number written with an optional base prefix,
// at most `max`.
IntError parseMagnitude(std::string_view s, uint64_t max, uint64_t* out) {
  if (s.empty()) return IntError::kSyntax;
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // The size of 3 demands something after the prefix. A bare "0x" falls through to the octal
    // branch, where 'x' counts as 33 and is refused as a digit.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A leading zero alone means octal: "010" is 8 and "08" is an error. For "0" nothing is left
      // to read, the loop does not run and the result is 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  bool range = false;
  uint64_t n = 0;
  for (const char raw : s) {
    const char c = lower(raw);
    unsigned d;
    if (c == '_') {
      underscores = true;
      // Skipped here and judged after the loop, since the placement rule needs the whole text with
      // its prefix.
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      d = static_cast<unsigned>(c - 'a') + 10;
    } else {
      return IntError::kSyntax;
    }
    if (d >= base) return IntError::kSyntax;
    if (range) continue;  // keep checking the syntax of the rest
    // Tests n * base + d > max without computing it, as the product could wrap. For max 4294967295
    // and n = 429496729 in base 10, the digit 5 gives a bound of 429496729 and fits, while 6 gives
    // 429496728 and is out of range.
    if (n > (max - d) / base) {
      range = true;
      continue;
    }
    n = n * base + d;
  }
  if (underscores && !underscoresOK(whole)) return IntError::kSyntax;
  if (range) return IntError::kRange;
  *out = n;
  return IntError::kNone;
}

// Accepts no sign at all: "+5" and "-1" fail as syntax because parseMagnitude takes '+' and '-'
// for invalid characters. The limit passed in is the maximum of U, so the final cast loses
// nothing.
template <class U>
base::Result<U> parseUnsigned(std::string_view text, std::string_view type_name) {
  uint64_t n = 0;
  switch (parseMagnitude(text, std::numeric_limits<U>::max(), &n)) {
    case IntError::kSyntax: return base::Fail("not a valid " + std::string(type_name));
    case IntError::kRange: return base::Fail("out of range for an " + std::string(type_name));
    case IntError::kNone: break;
  }
  return static_cast<U>(n);
}

}  // namespace

// Accepts exactly these spellings; "tRUE", "yes" and the empty text all fail.
base::Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") {
    return false;
  }
  return base::Fail("not a valid boolean (want true or false)");
}

// Strips one sign and parses the rest as a magnitude, so "--5" fails at the second sign. Base
// prefixes come after the sign, as in "-0x10", which is -16.
base::Result<int64_t> ParseInt64(std::string_view text) {
  constexpr std::string_view kName = "signed 64-bit integer";
  bool neg = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t n = 0;
  // The negative side reaches one further: 9223372036854775808 is accepted after a minus and out
  // of range without it.
  switch (parseMagnitude(digits, neg ? kLimit : kLimit - 1, &n)) {
    case IntError::kSyntax: return base::Fail("not a valid " + std::string(kName));
    case IntError::kRange: return base::Fail("out of range for a " + std::string(kName));
    case IntError::kNone: break;
  }
  // The magnitude 2^63 has no positive int64_t, so negating it would overflow; the minimum is
  // returned directly instead.
  if (neg) return n == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

base::Result<uint32_t> ParseUint32(std::string_view text) {
  return parseUnsigned<uint32_t>(text, "unsigned 32-bit integer");
}

base::Result<uint64_t> ParseUint64(std::string_view text) {
  return parseUnsigned<uint64_t>(text, "unsigned 64-bit integer");
}

// The shape is checked by hand because from_chars also accepts words such as "inf" and "nan". "1."
// and ".5" pass; ".", "1e" and "0x10" do not.
base::Result<double> ParseFloat64(std::string_view text) {
  const auto invalid = [] { return base::Fail("not a valid floating-point number"); };
  // Check the shape first: [sign] (digits [. [digits]] | . digits) [e [sign] digits]
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++int_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return invalid();
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return invalid();
  }
  if (i != text.size()) return invalid();
  // from_chars takes no leading '+'.
  std::string_view body = text;
  // The shape check allowed one sign at most, so no second sign can follow the one removed here.
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  double v = 0;
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range)
    return base::Fail("out of range for a 64-bit floating-point number");
  if (ec != std::errc() || ptr != body.data() + body.size() || !std::isfinite(v)) return invalid();
  return v;
}

base::Result<FlagValue> ParseValue(FlagType type, std::string_view text) {
  // Lifts the result of any typed parser into a FlagValue and hands its error on unchanged.
  const auto wrap = [](auto r) -> base::Result<FlagValue> {
    if (!r) return base::Fail(r.error());
    return FlagValue(*r);
  };
  switch (type) {
    case FlagType::kString: return FlagValue(std::string(text));
    // The comma has no escape, so one item cannot contain a comma when it is given as text.
    case FlagType::kStringList: return FlagValue(base::Split(text, ','));
    case FlagType::kBool: return wrap(ParseBool(text));
    case FlagType::kDuration: return wrap(base::ParseDuration(text));
    case FlagType::kInt64: return wrap(ParseInt64(text));
    case FlagType::kUint32: return wrap(ParseUint32(text));
    case FlagType::kUint64: return wrap(ParseUint64(text));
    case FlagType::kFloat64: return wrap(ParseFloat64(text));
  }
  // Reached only when type is none of the enumerators above.
  return base::Fail("unknown option type");
}

// The visitor has one overload for each type it formats; a new FlagValue alternative needs its own
// here, or it may fail to compile or convert to another type.
std::string FormatValue(const FlagValue& value) {
  struct Visitor {
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(const std::vector<std::string>& v) const {
      std::string out;
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ',';
        out += v[i];
      }
      return out;
    }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(base::Duration v) const { return base::FormatDuration(v); }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(uint32_t v) const { return std::to_string(v); }
    std::string operator()(uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const {
      char buf[64];
      // This form of to_chars writes the shortest text that reads back as the same double, so 0.1
      // gives "0.1". Such a text fits well within 64 characters.
      const auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
      return ec == std::errc() ? std::string(buf, ptr) : std::string("?");
    }
  };
  return std::visit(Visitor{}, value);
}

// Names are coarser than the types: a list shows as "string", and both unsigned widths as "uint".
std::string_view TypeName(FlagType type) {
  switch (type) {
    case FlagType::kString: return "string";
    case FlagType::kStringList: return "string";
    case FlagType::kBool: return "bool";
    case FlagType::kDuration: return "duration";
    case FlagType::kInt64: return "int";
    case FlagType::kUint32: return "uint";
    case FlagType::kUint64: return "uint";
    case FlagType::kFloat64: return "float";
  }
  return "value";
}

}  // namespace pixtrand::config
