#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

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
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", false},   // printable UTF-8 kept
      {"bad\xff", R"("bad\xff")", true},           // invalid UTF-8
      {"cut\xc3", R"("cut\xc3")", true},           // truncated sequence
      {"nb\xc2\xa0sp", "\"nb\xc2\xa0sp\"", true},  // Unicode white space
      {"c1\xc2\x85", R"("c1\u0085")", true},       // C1 control
      {"ls\xe2\x80\xa8", R"("ls\u2028")", true},   // line separator
      {"emoji\xf0\x9f\x98\x80", "\"emoji\xf0\x9f\x98\x80\"", false},
      // Invisible and format characters, which could make a text look like
      // another one, are escaped.
      {"/a\xe2\x80\xaegpj.exe", R"("/a\u202egpj.exe")", true},  // right-to-left override
      {"zero\xe2\x80\x8bwidth", R"("zero\u200bwidth")", true},  // zero-width space
      {"join\xe2\x80\x8d", R"("join\u200d")", true},            // zero-width joiner
      {"iso\xe2\x81\xa6late", R"("iso\u2066late")", true},      // left-to-right isolate
      {"bom\xef\xbb\xbf", R"("bom\ufeff")", true},              // byte order mark
      {"soft\xc2\xadhyphen", R"("soft\u00adhyphen")", true},
      {"vs\xef\xb8\x8f", R"("vs\ufe0f")", true},            // variation selector
      {"tag\xf3\xa0\x80\x81", R"("tag\U000e0001")", true},  // language tag
      {"fill\xe3\x85\xa4", R"("fill\u3164")", true},        // Hangul filler
      {"arabic\xd8\xa7", "\"arabic\xd8\xa7\"", false},      // visible right-to-left letters stay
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
  EXPECT_FALSE(EqualFoldASCII("a[", "A{"));              // only letters fold
  EXPECT_FALSE(EqualFoldASCII("\xc3\xa9", "\xc3\x89"));  // non-ASCII letters do not
}

TEST(TextTest, HTTPTokensAndFieldValues) {
  struct Case {
    std::string text;
    bool token = false;
    bool value = false;
  };
  const Case cases[] = {
      {"X-Render-Key", true, true},
      {"!#$%&'*+-.^_`|~09azAZ", true, true},
      {"", false, true},  // an empty value is a value, an empty name no name
      {"X A", false, true},
      {"X:A", false, true},
      {"a\tb", false, true},
      {"caf\xc3\xa9", false, true},  // bytes from 0x80 are obs-text
      {" a", false, false},
      {"a ", false, false},
      {"\ta", false, false},
      {"a\r\nX-Injected: 1", false, false},
      {"a\nb", false, false},
      {std::string("a\0b", 3), false, false},
      {"a\x7f", false, false},
      {"a\x01", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.text));
    EXPECT_EQ(IsHTTPToken(c.text), c.token);
    EXPECT_EQ(IsHTTPFieldValue(c.text), c.value);
  }
}

}  // namespace
}  // namespace pixtrand::base
