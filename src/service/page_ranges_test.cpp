/*
 * Table tests of the page range check and of the translation of the browser's refusals. Each case
 * compares the exact message, then wraps the error in one more layer, as a caller would, and
 * expects PageRangesProblem to give back the inner text alone. An empty expected text marks a case
 * that must give no page range error.
 */
#include "service/page_ranges.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "cdp/message.h"

namespace pixtrand::service {
namespace {

// Every form the browser prints passes; every form it refuses, bar those
// past the last page (which only the document can tell), fails with the
// range and the reason.
TEST(PageRanges, SyntaxAsTheBrowserReadsIt) {
  struct Case {
    std::string ranges;
    std::string err;  // "" when accepted
  };
  // Some cases differ only in where a blank stands: " 1 - 2 " passes because both ends are
  // trimmed, while "1 -" and "- 2" fail because an open end is not. "1,\x01" shows that the error
  // names the failing range, not the whole list. The long run of nines would overflow 64 bits if
  // the number were summed up without a stop.
  const Case cases[] = {
      {"1-5, 8, 11-13", ""},
      {"3", ""},
      {"1-", ""},
      {"-2", ""},
      {"-", ""},
      {" 1 - 2 ", ""},
      {"\t1\n", ""},
      {"01", ""},
      {"+1", ""},
      {"1-+2", ""},
      {"-+3", ""},
      {"2-2", ""},
      {"1-4294967295", ""},
      {"4294967295", ""},  // syntax: only the document says it is past the end
      {"", ""},
      {" ", ""},
      {",", ""},
      {"1,,2,", ""},
      {"abc", R"(invalid page range "abc")"},
      {"1;2", R"(invalid page range "1;2")"},
      {"1 2", R"(invalid page range "1 2")"},
      {"1-2-3", R"(invalid page range "1-2-3")"},
      {"1--2", R"(invalid page range "1--2")"},
      {"--", R"(invalid page range "--")"},
      {"-1-", R"(invalid page range "-1-")"},
      {"+-1", R"(invalid page range "+-1")"},
      {"++1", R"(invalid page range "++1")"},
      {"1 -", R"(invalid page range "1 -")"},
      {"- 2", R"(invalid page range "- 2")"},
      {"1e1", R"(invalid page range "1e1")"},
      {"0x1", R"(invalid page range "0x1")"},
      // Only ASCII blanks are blanks.
      {"\u00a0"
       "1",
       "invalid page range \"\u00a0"
       "1\""},
      {"\xef\xbc\x91", R"(invalid page range "１")"},
      {"1,\x01", R"(invalid page range "\x01")"},
      {"0", R"(invalid page range "0": pages count from 1)"},
      {"00", R"(invalid page range "00": pages count from 1)"},
      {"0-2", R"(invalid page range "0-2": pages count from 1)"},
      {"-0", R"(invalid page range "-0": pages count from 1)"},
      {"4294967296", R"(invalid page range "4294967296": page number out of range)"},
      {"1-99999999999999999999999",
       R"(invalid page range "1-99999999999999999999999": page number out of range)"},
      {"2-1", R"(invalid page range "2-1": it ends before it starts)"},
      {"1-3, 9-4", R"(invalid page range "9-4": it ends before it starts)"},
  };
  for (const Case& c : cases) {
    // Quoted, so that blanks and control characters can be told apart in a failure's trace.
    SCOPED_TRACE(base::Quote(c.ranges));
    const base::Status st = CheckPageRanges(c.ranges);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    // Fatal, because the lines below read st.error(), which needs a failed status.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.err);
    EXPECT_TRUE(base::Is(st.error(), ErrInvalidPageRanges));
    // The added "failed to render" layer must not show up in the client's text.
    EXPECT_EQ(PageRangesProblem(base::Error::Wrap("failed to render", st.error())), c.err);
  }
}

// The browser's page range errors become the client's; its other errors
// stay what they are.
TEST(PageRanges, TheBrowsersRefusal) {
  // Puts the browser's reply under one more layer, so pageRangesRefused has to find it inside the
  // chain. The code is the same in every reply, which leaves the message alone to decide the
  // outcome.
  const auto reply = [](std::string message) {
    return base::Error::Wrap("failed to print to PDF",
                             cdp::CdpError{.code = -32000, .message = std::move(message)}.ToError());
  };
  struct Case {
    base::Error err;
    std::string problem;  // "" when it is not about the ranges
  };
  // The first case takes the exact-match branch, and the next two share only the "Page range"
  // prefix and keep the browser's words. "Printing failed" lacks the prefix.
  const Case cases[] = {
      {reply("Page range exceeds page count"), R"(page ranges "7-9" are past the last page)"},
      {reply("Page range syntax error"),
       R"(page ranges "7-9" refused by the browser: Page range syntax error)"},
      {reply("Page range is invalid (start > end)"),
       R"(page ranges "7-9" refused by the browser: Page range is invalid (start > end))"},
      {reply("Printing failed"), ""},
      {base::Error::New("Page range exceeds page count"), ""},  // not the browser's reply
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Message());
    const base::Error refused = pageRangesRefused("7-9", c.err);
    if (c.problem.empty()) {
      // An empty error tests as false, and the original error has no ErrInvalidPageRanges in its
      // chain either, so the client is told nothing about ranges.
      EXPECT_FALSE(refused);
      EXPECT_EQ(PageRangesProblem(c.err), std::nullopt);
      continue;
    }
    ASSERT_TRUE(refused);
    EXPECT_TRUE(base::Is(refused, ErrInvalidPageRanges));
    EXPECT_EQ(PageRangesProblem(base::Error::Wrap("failed to run browser", refused)), c.problem);
  }
}

}  // namespace
}  // namespace pixtrand::service
