/*
 * Pins down the written syntax of option values by feeding the parsers accepted and refused texts.
 * Numbers that break the syntax and numbers that are well formed but too large must fail with
 * different messages, so several tests compare the message itself. The last two tests cover lists
 * in ParseValue and the text FormatValue gives for several kinds of value.
 */
#include "config/value_syntax.h"

#include <gtest/gtest.h>

#include <limits>

namespace pixtrand::config {
namespace {

TEST(ValueSyntaxTest, Int64) {
  struct Case {
    const char* in;
    int64_t want;
  };
  // Prefixes, signs and underscores combine: -0b1_1 is binary 11 negated, so -3, and 017 is octal,
  // so 1 * 8 + 7 = 15. The minimum has its own row because its magnitude, 9223372036854775808, is
  // one more than the maximum and fails without the minus sign.
  const Case ok[] = {
      {"0", 0},
      {"5", 5},
      {"-5", -5},
      {"+5", 5},
      {"0x2000000", 33554432},
      {"0X1f", 31},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"0_7", 7},
      {"-0b1_1", -3},
      {"00", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : ok) {
    auto got = ParseInt64(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // An underscore must be followed by a digit, so 0_ fails; 08 fails because the leading 0 makes
  // it octal.
  const char* bad[] = {"",   "-",   "+",   "0x",  "08",  "0b2", "1__0", "_1", "1_", "0x_", "1.0", " 1",
                       "1 ", "--1", "+-1", "1e3", "abc", "0o8", "-_1",  "0_", "٣",  "1\n", "0xg", "1,000"};
  for (const char* in : bad) {
    auto got = ParseInt64(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().Message(), "not a valid signed 64-bit integer") << in;
  }
  // 0x8000000000000000 is 2^63, which must be refused instead of wrapping round to the minimum.
  for (const char* in :
       {"9223372036854775808", "-9223372036854775809", "0x8000000000000000", "99999999999999999999"}) {
    auto got = ParseInt64(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().Message(), "out of range for a signed 64-bit integer") << in;
  }
}

TEST(ValueSyntaxTest, Unsigned) {
  EXPECT_EQ(ParseUint32("4294967295").value(), 4294967295u);
  EXPECT_EQ(ParseUint32("0xffff_ffff").value(), 4294967295u);
  EXPECT_EQ(ParseUint32("4294967296").error().Message(), "out of range for an unsigned 32-bit integer");
  // A sign is a syntax error for unsigned types, hence this message and not the out-of-range one.
  EXPECT_EQ(ParseUint32("-1").error().Message(), "not a valid unsigned 32-bit integer");
  EXPECT_EQ(ParseUint32("+1").error().Message(), "not a valid unsigned 32-bit integer");
  EXPECT_EQ(ParseUint64("18446744073709551615").value(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ParseUint64("18446744073709551616").error().Message(),
            "out of range for an unsigned 64-bit integer");
  EXPECT_EQ(ParseUint64("67_108_864").value(), 67108864u);
  // A 1 and 63 zeros are 64 binary digits, so the value reaches the top bit, 2^63.
  EXPECT_EQ(ParseUint64("0b1" + std::string(63, '0')).value(), uint64_t{1} << 63);
  EXPECT_FALSE(ParseUint64(""));
  EXPECT_FALSE(ParseUint64("1k"));
}

TEST(ValueSyntaxTest, Bool) {
  for (const char* in : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseBool(in).value()) << in;
  for (const char* in : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(ParseBool(in).value()) << in;
  for (const char* in : {"", "yes", "no", "on", "tRUE", " true", "2"}) EXPECT_FALSE(ParseBool(in)) << in;
}

TEST(ValueSyntaxTest, Float64) {
  struct Case {
    const char* in;
    double want;
  };
  const Case ok[] = {{"1", 1},    {"1.5", 1.5}, {"-2.25", -2.25}, {"+3", 3},
                     {".5", 0.5}, {"5.", 5},    {"1e3", 1000},    {"2.5E-1", 0.25}};
  for (const auto& c : ok) {
    auto got = ParseFloat64(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_DOUBLE_EQ(*got, c.want) << c.in;
  }
  for (const char* in : {"", ".", "e3", "1e", "1e+", "inf", "nan", "0x1p3", "1_0", "1.5.2", " 1", "--1"}) {
    EXPECT_FALSE(ParseFloat64(in)) << in;
  }
  EXPECT_EQ(ParseFloat64("1e999").error().Message(), "out of range for a 64-bit floating-point number");
}

// Spaces and empty items survive: the text yields four items, the second with its leading space
// and the third empty.
TEST(ValueSyntaxTest, ListsSplitAtEveryComma) {
  auto got = ParseValue(FlagType::kStringList, "a, b,,c");
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<std::vector<std::string>>(*got), (std::vector<std::string>{"a", " b", "", "c"}));
}

TEST(ValueSyntaxTest, FormatValue) {
  using namespace std::chrono_literals;
  EXPECT_EQ(FormatValue(base::Duration(50ms)), "50ms");
  EXPECT_EQ(FormatValue(uint64_t{33554432}), "33554432");
  EXPECT_EQ(FormatValue(std::vector<std::string>{"a", "b"}), "a,b");
  EXPECT_EQ(FormatValue(1.0), "1");
  EXPECT_EQ(FormatValue(false), "false");
}

}  // namespace
}  // namespace pixtrand::config
