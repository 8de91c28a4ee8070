#include "base/text.h"

#include <gtest/gtest.h>

namespace pixtrand::base {
namespace {

TEST(TextTest, QuoteAndNeedsQuoting) {
  struct Case {
    std::string in;
    std::string quoted;
    bool needs;
  };
  const Case cases[] = {
      {"plain", R"("plain")", false},
      {"", R"("")", true},
      {"a b", R"("a b")", true},
      {"k=v", R"("k=v")", true},
      {"say \"hi\"", R"("say \"hi\"")", true},
      {"back\\slash", R"("back\\slash")", false},
      {"tab\there\n", R"("tab\there\n")", true},
      {std::string("nul\0x", 5), R"("nul\x00x")", true},
      {"del\x7f", R"("del\x7f")", true},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", false},                 // printable UTF-8 kept
      {"bad\xff", R"("bad\xff")", true},                          // invalid UTF-8
      {"cut\xc3", R"("cut\xc3")", true},                          // truncated sequence
      {"nb\xc2\xa0sp", "\"nb\xc2\xa0sp\"", true},                 // Unicode white space
      {"c1\xc2\x85", R"("c1\u0085")", true},                      // C1 control
      {"ls\xe2\x80\xa8", R"("ls\u2028")", true},                  // line separator
      {"emoji\xf0\x9f\x98\x80", "\"emoji\xf0\x9f\x98\x80\"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.quoted) << c.in;
    EXPECT_EQ(NeedsQuoting(c.in), c.needs) << c.in;
    std::string appended = "x=";
    AppendQuoted(appended, c.in);
    EXPECT_EQ(appended, "x=" + c.quoted);
  }
}

TEST(TextTest, EqualFoldASCII) {
  EXPECT_TRUE(EqualFoldASCII("frameId", "FRAMEID"));
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_FALSE(EqualFoldASCII("frameId", "frameIds"));
  EXPECT_FALSE(EqualFoldASCII("a[", "A{"));  // only letters fold
  EXPECT_FALSE(EqualFoldASCII("\xc3\xa9", "\xc3\x89"));  // non-ASCII letters do not
}

}  // namespace
}  // namespace pixtrand::base
