/*
 * Checks the paper names, the printers' options and the print scale without starting a browser.
 * Table-driven cases run the same checks over many inputs, and exact message comparisons pin the
 * error texts, including the prefixes added as an error passes from an option to the printer's
 * constructor. What the browser makes of these settings is outside these tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "service/paper_size.h"
#include "service/pdf_printer.h"
#include "service/png_printer.h"
#include "service/rendering_option.h"

namespace pixtrand::service {
namespace {

TEST(PaperSize, TextForms) {
  struct Case {
    const char* in;
    // Doubles as the switch between the two branches of the loop: a null pointer selects the error
    // checks.
    const char* stored;  // nullptr: refused
    const char* err = "";
  };
  // Letter case is forgiven but spaces are not: "a4 " is refused with its blank kept in the
  // message. The empty text is refused too and does not fall back to a default.
  const Case cases[] = {
      {.in = "a4", .stored = "a4"},
      {.in = "A0", .stored = "a0"},
      {.in = "Letter", .stored = "letter"},
      {.in = "TABLOID", .stored = "tabloid"},
      {.in = "a7", .stored = nullptr, .err = R"(invalid paper size name: "a7")"},
      {.in = "a4 ", .stored = nullptr, .err = R"(invalid paper size name: "a4 ")"},
      {.in = "", .stored = nullptr, .err = R"(invalid paper size name: "")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // A fresh object per case, so the empty name expected after a refusal cannot be left over from
    // an earlier one.
    PaperSize p;
    auto st = p.UnmarshalText(c.in);
    if (c.stored != nullptr) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(p.Name(), c.stored);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.err);
      EXPECT_EQ(p.Name(), "");
    }
  }

  PaperSize p;
  ASSERT_TRUE(p.UnmarshalJSON(R"("Legal")"));
  EXPECT_EQ(p.Name(), "legal");
  // Valid JSON of the wrong type, while "{" below is not valid JSON at all. Both must fail.
  auto notString = p.UnmarshalJSON("4");
  ASSERT_FALSE(notString);
  EXPECT_TRUE(notString.error().Message().starts_with("failed to unmarshal paper size: "))
      << notString.error().Message();
  EXPECT_FALSE(p.UnmarshalJSON("{"));
  auto unknown = p.UnmarshalJSON(R"("B5")");
  ASSERT_FALSE(unknown);
  // The message shows the lower-cased name and has no "failed to unmarshal" prefix: the JSON was
  // fine, and the name check refused it.
  EXPECT_EQ(unknown.error().Message(), R"(invalid paper size name: "b5")");
}

TEST(PaperSize, Inches) {
  struct Case {
    const char* name;
    double width, height;
  };
  // Neighbouring A sizes share a side, which helps when checking the numbers: the height of a4,
  // 11.7, is the width of a3.
  const Case cases[] = {
      {"a0", 33.1102, 46.8}, {"a1", 23.39, 33.1102}, {"a2", 16.5354, 23.39}, {"a3", 11.7, 16.5354},
      {"a4", 8.2677, 11.7},  {"a5", 5.8268, 8.2677}, {"a6", 4.1339, 5.8268}, {"legal", 8.5, 14},
      {"ledger", 17, 11},    {"letter", 8.5, 11},    {"tabloid", 11, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = PaperSize(c.name).FormatInches();
    ASSERT_TRUE(in);
    // Compared exactly, because the values must be the table's own figures; converting 210 mm
    // would give 8.26771..., not 8.2677.
    EXPECT_EQ(in->width, c.width);
    EXPECT_EQ(in->height, c.height);
  }
  // Only the stored, lower-case names.
  auto upper = PaperSize("A4").FormatInches();
  // FormatInches does not change the case itself, so the error quotes "A4" as given.
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().Message(), R"(unknown paper size: "A4")");
}

TEST(PDFPrinter, Options) {
  auto defaults = NewPDFPrinter();
  ASSERT_TRUE(defaults);
  EXPECT_EQ((*defaults)->Options().paperSize.Name(), "a4");
  EXPECT_TRUE((*defaults)->Options().printBackground);
  EXPECT_EQ((*defaults)->Options().pageRanges, "");
  EXPECT_EQ((*defaults)->contentType(), "application/pdf");

  auto set = NewPDFPrinter(
      {WithPaperSize(PaperSize("ledger")), WithPrintingBackground(false), WithPageRanges("1-5, 8")});
  ASSERT_TRUE(set);
  EXPECT_EQ((*set)->Options().paperSize.Name(), "ledger");
  EXPECT_FALSE((*set)->Options().printBackground);
  EXPECT_EQ((*set)->Options().pageRanges, "1-5, 8");

  // Names are normalised by their caller; "A4" as such is unknown.
  auto bad = NewPDFPrinter({WithPaperSize(PaperSize("A4"))});
  ASSERT_FALSE(bad);
  // The cause must survive the prefix that NewPDFPrinter wraps around it, so callers can test for
  // the error without reading its text.
  EXPECT_TRUE(base::Is(bad.error(), ErrInvalidBrowserOption));
  EXPECT_EQ(bad.error().Message(),
            "failed to apply PDF printer option: invalid browser option: could not get paper size in inches: "
            R"(unknown paper size: "A4")");
}

// The print undoes the page zoom; the browser prints only at 0.1 to 2, so
// a zoom below 0.5 or above 10 cannot be printed.
TEST(PDFPrinter, PrintScale) {
  struct Case {
    double factor;
    double scale;
    std::string err;  // "" when printable
  };
  // The factors 0.5 and 10 sit exactly on the limits and pass; 0.4999 and 10.5 lie just outside.
  // The last case makes sure a huge scale is printed in exponent form.
  const Case cases[] = {
      {1, 1, ""},
      {0, 1, ""},
      {2, 0.5, ""},
      {0.5, 2, ""},
      {10, 0.1, ""},
      {0.25, 4, "the PDF print scale 1/0.25 = 4 is outside 0.1 to 2"},
      {0.4999, 1 / 0.4999, "the PDF print scale 1/0.4999 = 2.000400080016003 is outside 0.1 to 2"},
      {10.5, 1 / 10.5, "the PDF print scale 1/10.5 = 0.09523809523809523 is outside 0.1 to 2"},
      {1e-300, 1 / 1e-300, "the PDF print scale 1/1e-300 = 9.999999999999999e+299 is outside 0.1 to 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.factor);
    // PrintScale returns a value for unprintable factors as well; refusing them is left to
    // CheckPrintScale.
    EXPECT_DOUBLE_EQ(PrintScale(c.factor), c.scale);
    const base::Status st = CheckPrintScale(c.factor);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.err);
    }
  }
}

TEST(PNGPrinter, Options) {
  auto defaults = NewPNGPrinter();
  ASSERT_TRUE(defaults);
  EXPECT_FALSE((*defaults)->Options().fullHeight);
  EXPECT_EQ((*defaults)->contentType(), "image/png");
  auto full = NewPNGPrinter({WithFullHeight(true)});
  ASSERT_TRUE(full);
  EXPECT_TRUE((*full)->Options().fullHeight);
  // WithFullHeight cannot fail, so a hand-written option supplies the error that shows the
  // wrapping.
  auto failing = NewPNGPrinter({[](PNGPrinterOptions&) { return base::Status(base::Fail("nope")); }});
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Message(), "failed to apply PNG printer option: nope");
}

}  // namespace
}  // namespace pixtrand::service
