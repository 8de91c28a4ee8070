// The PDF printer with the real Chromium, checked on the produced files with
// poppler-utils (pdfinfo, pdftoppm): A4 by default, every paper size of the
// table, landscape, page ranges, backgrounds, the print scale; and the exact
// "Page.printToPDF" and "Page.captureScreenshot" parameters as the driver
// sent them. Also the body fingerprint of the readiness wait, computed in the
// page, against the function it is specified as.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/temp_dir.h"
#include "cdp/actions.h"
#include "cdp/allocator.h"
#include "cdp/context.h"
#include "image.h"
#include "service/launch_options.h"
#include "service/pdf_printer.h"
#include "service/png_printer.h"
#include "service/readiness.h"
#include "service/testing/render_harness.h"
#include "traces/testing/captured_log.h"

namespace pixtrand::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fill expected in the middle of page 1 when backgrounds are printed. The landscape test
// switches backgrounds off and expects kWhite instead.
constexpr fixtures::RGB kBackground{0, 90, 200};
constexpr fixtures::RGB kWhite{255, 255, 255};

// What poppler sees in a PDF.
struct PDFFacts {
  // Stays 0, like the size below, when pdfinfo prints no matching line, so a broken PDF fails a
  // test's expectations and not the parsing.
  int pages = 0;
  // A point is 1/72 inch: A4 as the table has it, 8.2677 x 11.7 inches, is about 595.3 x 842.4.
  double width = 0, height = 0;  // of page 1, in points
  std::optional<fixtures::Image> page1;
};

// Runs command in a shell and returns its standard output. Bytes are appended by count, so the
// zero bytes of a PPM image survive. The exit status is dropped: a failing command yields whatever
// it printed, and a pipe that cannot be opened yields an empty string.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Adds to the harness a scratch directory per test, plus helpers that render a PDF, measure it and
// read back the command that was sent.
class PDFE2E : public testing::RenderHarness {
 protected:
  void SetUp() override {
    RenderHarness::SetUp();
    // The skip returns from SetUp before the directory exists, so files_ is still empty when
    // TearDown runs.
    if (::access("/usr/bin/pdfinfo", X_OK) != 0) GTEST_SKIP() << "no poppler-utils";
    // mkdtemp writes the final name over the X's, so this must be a writable array, and it is read
    // only after the call.
    char dir[] = "/tmp/service-pdf-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    files_ = dir;
  }
  void TearDown() override {
    std::error_code ec;
    // GoogleTest calls TearDown after a skip too, hence the test for an empty path. The error_code
    // overload keeps a failed removal from throwing.
    if (!files_.empty()) fs::remove_all(files_, ec);
    RenderHarness::TearDown();
  }

  // Reuses one file name, so a call overwrites the PDF of the call before. That is fine because
  // the returned facts hold no reference to the file.
  PDFFacts inspect(const std::string& pdf) {
    const std::string path = files_ + "/out.pdf";
    // The temporary stream is closed at the end of this statement, which flushes the PDF before
    // pdfinfo opens it.
    std::ofstream(path, std::ios::binary) << pdf;
    PDFFacts f;
    const std::string info = run("pdfinfo " + path);
    std::smatch m;
    if (std::regex_search(info, m, std::regex(R"(Pages:\s+(\d+))"))) f.pages = std::stoi(m[1]);
    if (std::regex_search(info, m, std::regex(R"(Page size:\s+([\d.]+) x ([\d.]+) pts)"))) {
      f.width = std::stod(m[1]);
      f.height = std::stod(m[2]);
    }
    // Without an output name pdftoppm writes the image to standard output. At 20 dpi an A4 page is
    // about 165 x 234 pixels, enough to sample a colour, and -f 1 -l 1 keeps the output to a
    // single image.
    f.page1 = fixtures::Image::DecodePPM(run("pdftoppm -r 20 -f 1 -l 1 " + path));
    return f;
  }

  base::Result<Rendered> renderPDF(const config::BrowserConfig& cfg, const std::string& target,
                                   const std::vector<PDFPrinterOption>& opts = {},
                                   const std::vector<RenderingOption>& options = {}) {
    // Goes through the whole service, unlike EveryPaperSize, which calls the printer itself. The
    // 120 s deadline bounds a hanging browser.
    auto printer = NewPDFPrinter(opts);
    EXPECT_TRUE(printer);
    auto scope = base::WithTimeout(TracedScope(), 120s);
    auto out = Service(cfg)->Render(scope.ctx, server->URL(target), **printer, options);
    scope.cancel();
    return out;
  }

  // Portrait unless a test asks for landscape (the service's default).
  static config::BrowserConfig quickConfig() {
    config::BrowserConfig cfg = testing::TestConfig();
    cfg.ReadinessDisableQueryWait = true;
    // EveryPaperSize hands this config straight to the printer, so its comparison of widths and
    // heights relies on portrait as well.
    cfg.Landscape = false;
    return cfg;
  }

  // The params of the first logged command of this method.
  static boost::json::object sentParams(const traces::testing::CapturedLog& log, std::string_view method) {
    for (const auto& line : log.Lines(method)) {
      // The text searched for is 12 characters long, so at + 12 is where the JSON starts. It ends
      // before the last quote of the line, so message must be the line's last quoted field.
      const auto at = line.find("message=\"-> ");
      if (at == std::string::npos) continue;
      // The message is quoted in the line: undo the escapes of quotes.
      std::string json = line.substr(at + 12, line.rfind('"') - at - 12);
      std::string plain;
      for (size_t i = 0; i < json.size(); ++i) {
        // Drops the backslash and keeps the character after it. A quote inside a JSON string is
        // logged as \\\" and becomes \", which the parser still needs.
        if (json[i] == '\\' && i + 1 < json.size()) ++i;
        plain += json[i];
      }
      auto v = boost::json::parse(plain);
      // A line can mention the method without being its command, so the parsed field decides.
      if (v.at("method").as_string() == method) return v.at("params").as_object();
    }
    ADD_FAILURE() << "no " << method << " was logged";
    return {};
  }

  std::string files_;
};

TEST_F(PDFE2E, A4ByDefaultWithBackgroundsAndEveryPage) {
  traces::testing::CapturedLog log;
  auto out = renderPDF(quickConfig(), "/pdf.html?pages=3");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->contentType, "application/pdf");
  const PDFFacts f = inspect(out->data);
  EXPECT_EQ(f.pages, 3);
  // One point of tolerance, 1/72 inch, absorbs the rounding of the page size in the PDF.
  EXPECT_NEAR(f.width, 8.2677 * 72, 1);
  EXPECT_NEAR(f.height, 11.7 * 72, 1);
  ASSERT_TRUE(f.page1);
  EXPECT_TRUE(f.page1->Near(f.page1->Width() / 2, f.page1->Height() / 2, kBackground, 12))
      << fixtures::Describe(f.page1->At(f.page1->Width() / 2, f.page1->Height() / 2));
  // Compares the whole object, so an extra or missing parameter fails as well: with no ranges
  // given, pageRanges must be absent. Both sides are parsed from text because Boost.JSON does not
  // treat the integer 1 and the double 1.0 as equal.
  EXPECT_EQ(sentParams(log, "Page.printToPDF"), boost::json::parse(R"({
      "landscape": false, "displayHeaderFooter": false, "printBackground": true, "scale": 1,
      "paperWidth": 8.2677, "paperHeight": 11.7, "marginTop": 0, "marginBottom": 0, "marginLeft": 0,
      "marginRight": 0, "preferCSSPageSize": false, "generateTaggedPDF": false,
      "generateDocumentOutline": false})")
                                                    .as_object());
}

TEST_F(PDFE2E, LandscapePageRangesNoBackgroundAndScale) {
  traces::testing::CapturedLog log;
  auto out =
      renderPDF(quickConfig(), "/pdf.html?pages=4", {WithPageRanges("2-3"), WithPrintingBackground(false)},
                {WithLandscape(true), WithPageScaleFactor(2)});
  ASSERT_TRUE(out) << out.error().Message();
  const PDFFacts f = inspect(out->data);
  // Two of the four pages remain, so page 1 of this PDF is page 2 of the document.
  EXPECT_EQ(f.pages, 2);
  // The paper is still sent as in the table; the browser turns it.
  EXPECT_NEAR(f.width, 11.7 * 72, 1);
  EXPECT_NEAR(f.height, 8.2677 * 72, 1);
  ASSERT_TRUE(f.page1);
  EXPECT_TRUE(f.page1->Near(f.page1->Width() / 2, f.page1->Height() - 2, kWhite, 12));
  const auto params = sentParams(log, "Page.printToPDF");
  EXPECT_EQ(params.at("landscape"), true);
  // A page zoomed by 2 is printed at 1/2.
  EXPECT_EQ(params.at("scale"), 0.5);
  EXPECT_EQ(params.at("pageRanges"), "2-3");
  EXPECT_EQ(params.at("paperWidth"), 8.2677);
  EXPECT_EQ(params.at("printBackground"), false);

  // A range the document does not have fails the print.
  auto bad = renderPDF(quickConfig(), "/pdf.html?pages=2", {WithPageRanges("9-10")});
  ASSERT_FALSE(bad);
  // The first prefix comes from around the printer, the second from printToPDF. The rest depends
  // on the browser's reply, so it is left open.
  EXPECT_TRUE(bad.error().Message().starts_with("failed to run browser: failed to print to PDF: "))
      << bad.error().Message();
}

// Every paper of the table, printed in one browser by the printer's action.
TEST_F(PDFE2E, EveryPaperSize) {
  config::BrowserConfig cfg = quickConfig();
  // Declared outside the block below so that it outlives the browser launched on its path.
  auto dir = base::TempDir::Make("pixtrand-render-");
  ASSERT_TRUE(dir);
  auto launch = createAllocatorOptions(base::Context::Background(), dir->path(), cfg);
  ASSERT_TRUE(launch);
  {
    auto [actx, endAlloc] = cdp::NewExecAllocator(base::Context::Background(), *launch);
    auto [ctx, end] = cdp::NewContext(actx);
    ASSERT_TRUE(cdp::Run(ctx, cdp::Navigate(server->URL("/pdf.html?pages=1"))));
    const std::pair<const char*, Inches> papers[] = {
        {"a0", {33.1102, 46.8}}, {"a1", {23.39, 33.1102}}, {"a2", {16.5354, 23.39}}, {"a3", {11.7, 16.5354}},
        {"a4", {8.2677, 11.7}},  {"a5", {5.8268, 8.2677}}, {"a6", {4.1339, 5.8268}}, {"legal", {8.5, 14}},
        {"ledger", {17, 11}},    {"letter", {8.5, 11}},    {"tabloid", {11, 17}},
    };
    for (const auto& [name, inches] : papers) {
      SCOPED_TRACE(name);
      auto printer = NewPDFPrinter({WithPaperSize(PaperSize(name))});
      ASSERT_TRUE(printer);
      // Tells a print that never ran from one that failed. The action below returns Ok either way,
      // so a print error shows up in pdf and not in st.
      base::Result<Rendered> pdf = base::Fail("not printed");
      auto st = cdp::Run(ctx, cdp::ActionFunc([&](const base::Context& c) {
                           pdf = (*printer)->action(c, cfg);
                           return base::Ok();
                         }));
      ASSERT_TRUE(st) << st.error().Message();
      ASSERT_TRUE(pdf) << pdf.error().Message();
      EXPECT_EQ(pdf->contentType, "application/pdf");
      const PDFFacts f = inspect(pdf->data);
      EXPECT_EQ(f.pages, 1);
      // Ledger must come out as 1224 x 792 and tabloid as 792 x 1224, so swapped sides would be
      // noticed although landscape is false.
      EXPECT_NEAR(f.width, inches.width * 72, 1);
      EXPECT_NEAR(f.height, inches.height * 72, 1);
    }

    // The fingerprint of the readiness wait, in the page, is 31·h + c over
    // the UTF-16 code units of the body's markup, with 32-bit wrap-around.
    ASSERT_TRUE(cdp::Run(ctx, cdp::Navigate(server->URL("/static.html"))));
    std::u16string markup16;
    std::string markup;
    int64_t inPage = 0;
    ASSERT_TRUE(cdp::Run(ctx, cdp::Evaluate("document.body.outerHTML", &markup),
                         cdp::Evaluate(std::string(kBodyFingerprintExpression), &inPage)));
    // Guards the check itself: with pure ASCII markup, hashing bytes and hashing UTF-16 units
    // would give the same number.
    ASSERT_NE(markup.find("Grüße"), std::string::npos);
    for (size_t i = 0; i < markup.size();) {  // UTF-8 to UTF-16
      const auto c = static_cast<unsigned char>(markup[i]);
      const int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      // The mask keeps the payload bits of the lead byte. For ü, bytes C3 BC, len is 2 and the
      // mask 1F, leaving 3; the next byte adds 3C, so cp = 3 * 64 + 60 = FC.
      uint32_t cp = len == 1 ? c : c & (0x3F >> (len - 1));
      for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(markup[i + k]) & 0x3F);
      i += len;
      // Code points past FFFF take two units, as in JavaScript strings: 1F600 becomes D83D DE00,
      // and both units enter the hash.
      if (cp >= 0x10000) {
        markup16 += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
        markup16 += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        markup16 += static_cast<char16_t>(cp);
      }
    }
    // Unsigned, so overflow wraps modulo 2^32 instead of being undefined. The cast below gives the
    // signed value the page reports. For "ab" it would be 31 * 97 + 98 = 3105.
    uint32_t h = 0;
    for (char16_t u : markup16) h = 31 * h + u;
    EXPECT_EQ(inPage, static_cast<int32_t>(h));
    // The page's context ends before the allocator that runs its browser.
    end();
    endAlloc();
  }
}

TEST_F(PDFE2E, ScreenshotParameters) {
  traces::testing::CapturedLog log;
  auto printer = NewPNGPrinter();
  ASSERT_TRUE(printer);
  auto out = Service(quickConfig())->Render(TracedScope(), server->URL("/static.html"), **printer);
  ASSERT_TRUE(out) << out.error().Message();
  // The printer sets just format and fromSurface; the two false values come from the defaults of
  // the command's parameters.
  EXPECT_EQ(sentParams(log, "Page.captureScreenshot"), boost::json::parse(R"({
      "format": "png", "fromSurface": true, "captureBeyondViewport": false, "optimizeForSpeed": false})")
                                                           .as_object());
}

}  // namespace
}  // namespace pixtrand::service
