// The parsers of the render endpoints' query values.
#include "api/endpoints/query_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pixtrand::api {
namespace {

using namespace std::chrono_literals;

// Refused rows are checked for their message as well: it must contain the offending text in
// quotes.
TEST(QueryValues, Integers) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;  // nullopt: refused
  };
  // The rows next to 9223372036854775807 and -9223372036854775808 pin both ends of int64_t, the
  // last value inside and the first outside. The row of 23 nines does not fit even the unsigned
  // magnitude, so it is refused through the range error of from_chars and not by the limit check.
  const Case cases[] = {
      {"0", 0},
      {"1920", 1920},
      {"+7", 7},
      {"-1", -1},
      {"-2", -2},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"1.5", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"12a", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseInteger(c.text);
    // A mismatch ends the test here, which keeps the lines below from reading an empty result or
    // optional.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error().Message());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_NE(got.error().Message().find('"' + c.text + '"'), std::string::npos) << got.error().Message();
    }
  }
}

TEST(QueryValues, Floats) {
  struct Case {
    std::string text;
    std::optional<double> want;  // nullopt: refused; NaN compared as NaN
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A second value of {} is an empty optional, so the row must be refused. "1e400" is beyond a
  // double, "1.5x" and "1,5" leave text unread, and "0x1p-2" and "nan(1)" are turned down for the
  // characters they contain.
  const Case cases[] = {
      {"1", 1},          {"0.5", 0.5},   {"+2.5", 2.5},  {"-1", -1},   {".5", 0.5},   {"5.", 5},
      {"1e1", 10},       {"2E-1", 0.2},  {"0", 0},       {"Inf", inf}, {"+Inf", inf}, {"-inf", -inf},
      {"infinity", inf}, {"NaN", nan},   {"nan", nan},   {"", {}},     {"abc", {}},   {"1.5x", {}},
      {"1e400", {}},     {"0x1p-2", {}}, {"nan(1)", {}}, {"++1", {}},  {" 1", {}},    {"1,5", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseFloat(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error().Message());
    if (!got) continue;
    // NaN is unequal to itself, so EXPECT_EQ would fail even on the right result.
    if (std::isnan(*c.want)) {
      EXPECT_TRUE(std::isnan(*got));
    } else {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(QueryValues, Timeouts) {
  struct Case {
    std::string text;
    std::optional<base::Duration> want;  // nullopt: refused
  };
  // "18446744074" is the telling overflow row: times 10^9 it lies just past 2^64, so wrapped
  // arithmetic would give about 0.29 s, a believable timeout. "-5" is refused because a signed
  // value needs a unit, and "2562048h" is 9223372800 s, more than the nanosecond count can hold.
  const Case cases[] = {
      {"30", 30s},
      {"30s", 30s},
      {"1m30s", 90s},
      {"0", 0s},
      {"-5s", -5s},
      {"500ms", 500ms},
      {"1.5h", 90min},
      {"9223372036", std::chrono::seconds(9223372036)},
      // Whole seconds beyond the nanosecond range are refused, not wrapped.
      {"9223372037", std::nullopt},
      {"18446744074", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"abc", std::nullopt},
      {"30x", std::nullopt},
      {"-5", std::nullopt},
      {"2562048h", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseTimeout(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value())
        << (got ? base::FormatDuration(*got) : got.error().Message());
    if (got) EXPECT_EQ(*got, *c.want);
  }
  // This range error has its own wording, with the number not in quotes.
  EXPECT_EQ(ParseTimeout("9223372037").error().Message(), "timeout of 9223372037 seconds is out of range");
  // ParseTimeout branches on this predicate, so a sign, a unit or an empty text must each make it
  // false.
  EXPECT_TRUE(IsWholeSeconds("30"));
  EXPECT_FALSE(IsWholeSeconds("30s"));
  EXPECT_FALSE(IsWholeSeconds("-5"));
  EXPECT_FALSE(IsWholeSeconds(""));
}

}  // namespace
}  // namespace pixtrand::api
