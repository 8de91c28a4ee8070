/*
 * Table tests for both directions of the duration text format, concentrating on signs, odd but
 * accepted spellings and the ends of the int64_t range.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace pixtrand::base {
namespace {

TEST(DurationTest, Parse) {
  struct Case {
    const char* in;
    Duration want;
  };
  // Includes a number with no digits before the dot, one with none after it, both mu characters
  // and the largest positive count.
  const Case ok[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"1m30s", 90s},
      {"1.5s", 1500ms},
      {"300ms", 300ms},
      {"-2h", -2h},
      {"1h2m3s4ms5us6ns", 3723004005006ns},
      {"999\xC2\xB5s", 999us},
      {"999\xCE\xBCs", 999us},
      {".5s", 500ms},
      {"1.s", 1s},
      {"0s", 0ns},
      {"10ns", 10ns},
      {"2562047h47m16.854775807s", Duration(INT64_MAX)},
  };
  for (const auto& c : ok) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
  // The long number is one above INT64_MAX, "1s2" ends in a number without a unit, and in "1 s"
  // the space counts as part of the unit.
  const char* bad[] = {"", "50", "1", "s", "1x", ".s", "1.5", "-", "1s2", "9223372036854775808ns", "1 s"};
  for (const char* in : bad) EXPECT_FALSE(ParseDuration(in)) << in;
  EXPECT_EQ(ParseDuration("50").error().Message(), "missing unit in duration \"50\"");
}

TEST(DurationTest, Format) {
  struct Case {
    Duration in;
    const char* want;
  };
  // The last case is the count whose magnitude does not fit in int64_t.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {2200us, "2.2ms"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {60s, "1m0s"},
      {3600s, "1h0m0s"},
      {-1500ms, "-1.5s"},
      {250ms, "250ms"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want);
}

}  // namespace
}  // namespace pixtrand::base
