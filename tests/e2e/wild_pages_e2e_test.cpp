// Pages as they are in the wild, through the real server and the real
// Chromium: pages that open JavaScript dialogs before and after their load,
// documents without a body, page addresses as browsers take them, and the
// client's mistakes that only a page shows. Each row is answered 200 with
// the page's content or with the client error in its words, not by one of
// the limits that end a page that is stuck (the request's time limit and
// the readiness wait's answer 408; a browser that does not end within the
// teardown limit is a failed clean-up), and leaves no browser process,
// temporary directory, request in flight or admission slot behind (the
// server admits one request at a time, so a slot kept would refuse the next
// row). How long a row takes is not checked: that depends on how busy the
// machine is.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/testing/eventually.h"
#include "fixture_server.h"
#include "process.h"
#include "render_server.h"

using namespace std::chrono_literals;

namespace pixtrand::e2e {
namespace {

using api::testing::HeaderOf;
using base::testing::Eventually;

TEST(WildPagesE2E, EachIsAnsweredWithItsContentOrTheClientsError) {
  fixtures::FixtureServer pages;
  RenderServer render({"--rate-limit.min-limit=1", "--rate-limit.max-limit=1"});
  ASSERT_TRUE(render.server->Started()) << render.server->proc->Output();
  const auto page = [&](const std::string& target) { return QueryEscape(pages.URL(target)); };
  const auto pdf = [&](const std::string& target, const std::string& more = "") {
    return "/render?encoding=pdf&timeout=30&url=" + page(target) + more;
  };
  const auto dialog = [&](const std::string& kind, const std::string& at) {
    return pdf("/dialog.html?kind=" + kind + "&at=" + at);
  };

  enum class Want { kPDFText, kPNG, kCSV, kError };
  struct Case {
    std::string name;
    std::string target;
    Want want = Want::kPDFText;
    int status = 200;
    std::string text;       // in the PDF's text; the whole body of an error
    std::string requested;  // a target the page server must have seen
  };
  const std::string pastEnd = R"(page ranges "7-9" are past the last page)";
  const Case cases[] = {
      {"an alert while the page is read", dialog("alert", "parse"), Want::kPDFText, 200,
       "dialog alert gave undefined"},
      {"an alert after the load", dialog("alert", "load"), Want::kPDFText, 200,
       "dialog alert gave undefined"},
      {"a confirm while the page is read", dialog("confirm", "parse"), Want::kPDFText, 200,
       "dialog confirm gave false"},
      {"a confirm after the load", dialog("confirm", "load"), Want::kPDFText, 200,
       "dialog confirm gave false"},
      {"a prompt while the page is read", dialog("prompt", "parse"), Want::kPDFText, 200,
       "dialog prompt gave null"},
      {"a prompt after the load", dialog("prompt", "load"), Want::kPDFText, 200, "dialog prompt gave null"},
      {"a page that asks to stay when left", dialog("beforeunload", "load"), Want::kPDFText, 200,
       "dialog beforeunload gave a handler"},
      {"an export that asks first",
       "/render/csv?timeout=30&url=" + page("/csv.html?names=asked.csv&dialog=confirm"), Want::kCSV},
      {"an SVG image as a PDF", pdf("/drawing.svg"), Want::kPDFText, 200, "An SVG drawing"},
      {"an SVG image as a full-page PNG", "/render?encoding=png&timeout=30&url=" + page("/drawing.svg"),
       Want::kPNG},
      {"an XML document", pdf("/note.xml"), Want::kPDFText, 200, "An XML note"},
      {"letters outside ASCII in the query", pdf("/location.html?r=\u00e9"), Want::kPDFText, 200,
       "location /location.html?r=%C3%A9", "/location.html?r=%C3%A9"},
      {"a blank in the query", pdf("/location.html?q=a b"), Want::kPDFText, 200,
       "location /location.html?q=a%20b", "/location.html?q=a%20b"},
      {"template variables", pdf("/location.html?var-x={a|b}&f=\"x\""), Want::kPDFText, 200,
       "location /location.html?var-x=%7Ba%7Cb%7D&f=%22x%22", "/location.html?var-x=%7Ba%7Cb%7D&f=%22x%22"},
      {"a fragment", pdf("/location.html?p=1#panel 2"), Want::kPDFText, 200,
       "location /location.html?p=1#panel%202", "/location.html?p=1"},
      {"page ranges that are not page ranges", pdf("/pdf.html?pages=2", "&pdf.pageRanges=abc"), Want::kError,
       400, "invalid 'pdf.pageRanges' query parameter: invalid page range \"abc\"\n"},
      {"page ranges in the page's own address", pdf("/pdf.html?pages=2&pdf.pageRanges=2-1"), Want::kError,
       400,
       "invalid 'pdf.pageRanges' query parameter: invalid page range \"2-1\": it ends before it starts\n"},
      {"page ranges past the last page", pdf("/pdf.html?pages=2", "&pdf.pageRanges=7-9"), Want::kError, 400,
       "invalid 'pdf.pageRanges' query parameter: " + pastEnd + "\n", "/pdf.html?pages=2"},
      {"a zoom the PDF cannot be printed at", pdf("/pdf.html?pages=2", "&deviceScaleFactor=0.25"),
       Want::kError, 400,
       "invalid 'deviceScaleFactor' query parameter: the PDF print scale 1/0.25 = 4 is outside 0.1 to 2\n"},
      {"that zoom in a PNG",
       "/render?encoding=png&height=600&timeout=30&deviceScaleFactor=0.25&url=" + page("/static.html"),
       Want::kPNG},
      {"an export with a time limit past the clock's end",
       "/render/csv?timeout=9223372036&url=" + page("/csv.html?names=asked.csv"), Want::kCSV},
      {"a render with a time limit past the clock's end",
       "/render?encoding=pdf&timeout=9223372036&url=" + page("/location.html?t=1"), Want::kPDFText, 200,
       "location /location.html?t=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pages.ClearRequests();
    const auto reply = render.Get(c.target, {}, 60s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), c.status) << reply->body();
    switch (static_cast<int>(reply->result_int()) == c.status ? c.want : Want::kError) {
      case Want::kPDFText:
        EXPECT_EQ(HeaderOf(*reply, "Content-Type"), "application/pdf");
        EXPECT_NE(PDFText(reply->body()).find(c.text), std::string::npos) << PDFText(reply->body());
        break;
      case Want::kPNG:
        EXPECT_EQ(HeaderOf(*reply, "Content-Type"), "image/png");
        EXPECT_TRUE(reply->body().starts_with("\x89PNG\r\n\x1a\n"));
        break;
      case Want::kCSV:
        EXPECT_EQ(HeaderOf(*reply, "Content-Disposition"), "attachment; filename=asked.csv");
        EXPECT_TRUE(reply->body() == fixtures::CSVBody(64)) << reply->body();
        break;
      case Want::kError: EXPECT_EQ(reply->body(), c.text); break;
    }
    if (!c.requested.empty()) {
      bool seen = false;
      for (const auto& r : pages.Requests()) seen = seen || r.target == c.requested;
      EXPECT_TRUE(seen) << "the browser did not ask for " << c.requested;
    } else if (c.want == Want::kError) {
      EXPECT_TRUE(pages.Requests().empty()) << "a browser was started for a request refused at once";
    }
    EXPECT_TRUE(Eventually([&] { return render.Clean(); }, 20s)) << render.server->proc->Output();
    EXPECT_EQ(render.Metric("cleanup_failures_total"), 0) << render.server->proc->Output();
  }
  // Client errors are not the server's failures.
  EXPECT_EQ(render.server->proc->Output().find("level=ERROR"), std::string::npos)
      << render.server->proc->Output();
}

}  // namespace
}  // namespace pixtrand::e2e
