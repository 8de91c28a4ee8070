/*
 * Checks the two text functions behind the download's Content-Disposition header: one picks a file
 * name out of a path and a downloaded name, the other writes a name as a header value. Each test
 * walks a table of cases and puts the case's name on the gtest trace, so a failure tells which row
 * broke. Neither test needs a request, a service or a browser.
 */
#include "api/endpoints/csv.h"

#include <gtest/gtest.h>

namespace pixtrand::api {
namespace {

TEST(CSVEndpoint, AttachmentName) {
  struct Case {
    const char* name;
    // Fields that a row leaves out are empty strings, so a row without .file_path tests the
    // fallback to the downloaded name.
    std::string file_path, downloaded, want;
  };
  const Case cases[] = {
      {.name = "no filePath: the downloaded name", .downloaded = "export.csv", .want = "export.csv"},
      {.name = "the last element",
       .file_path = "reports/q3/sales",
       .downloaded = "x.csv",
       .want = "sales.csv"},
      {.name = "one leading slash removed", .file_path = "/sales.csv", .want = "sales.csv"},
      {.name = "trailing slashes ignored", .file_path = "reports/q3//", .want = "q3.csv"},
      {.name = "only a slash", .file_path = "/", .downloaded = "d.csv", .want = "d.csv"},
      {.name = "a dot", .file_path = ".", .downloaded = "d.csv", .want = "d.csv"},
      {.name = "slashes only", .file_path = "//", .downloaded = "d.csv", .want = "d.csv"},
      {.name = "nothing at all", .want = "data.csv"},
      {.name = "upper-case extension kept", .file_path = "Q3.CSV", .want = "Q3.CSV"},
      {.name = "a downloaded path is cut to its name",
       .downloaded = "/tmp/_pxd_downloads/a.csv",
       .want = "a.csv"},
      {.name = "dot-dot is only a name", .file_path = "../../etc/passwd", .want = "passwd.csv"},
      {.name = "backslashes are no separators", .file_path = "a\\b", .want = "a\\b.csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT, so the rows after a failing one still run.
    EXPECT_EQ(AttachmentName(c.file_path, c.downloaded), c.want);
  }
}

TEST(CSVEndpoint, ContentDisposition) {
  struct Case {
    const char* name;
    std::string file, want;
  };
  // The rows cover the three forms in turn: bare token, quoted string, percent escapes. A tab
  // still fits the quoted form, while CR, LF or a single non-ASCII character moves the whole name
  // to the escaped one, where "ü" becomes its two UTF-8 bytes, %C3%BC.
  const Case cases[] = {
      {.name = "a token", .file = "data.csv", .want = "attachment; filename=data.csv"},
      {.name = "a blank", .file = "q3 sales.csv", .want = "attachment; filename=\"q3 sales.csv\""},
      {.name = "separators", .file = "a;b=c.csv", .want = "attachment; filename=\"a;b=c.csv\""},
      {.name = "quote and backslash escaped",
       .file = "a\"b\\c.csv",
       .want = "attachment; filename=\"a\\\"b\\\\c.csv\""},
      {.name = "a tab is printable", .file = "a\tb.csv", .want = "attachment; filename=\"a\tb.csv\""},
      {.name = "CR and LF cannot start a header",
       .file = "a\r\nSet-Cookie: x=1.csv",
       .want = "attachment; filename*=utf-8''a%0D%0ASet-Cookie%3A%20x%3D1.csv"},
      {.name = "non-ASCII", .file = "Grüße.csv", .want = "attachment; filename*=utf-8''Gr%C3%BC%C3%9Fe.csv"},
      {.name = "non-ASCII with specials",
       .file = "ü*'%\".csv",
       .want = "attachment; filename*=utf-8''%C3%BC%2A%27%25%22.csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ContentDisposition(c.file), c.want);
  }
}

}  // namespace
}  // namespace pixtrand::api
