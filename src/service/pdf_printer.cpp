/*
 * Turns a printer's options and a render's config into one print command and hands back the PDF
 * bytes. The options run while NewPDFPrinter builds the printer, and after that the settings are
 * fixed. For a print, action joins them with the orientation and zoom from the config, and
 * printToPDF looks up the paper, derives the scale and sends the command inside a trace span.
 * Printing does not test the scale, so callers use CheckPrintScale beforehand to refuse a zoom the
 * browser cannot undo.
 */
#include "service/pdf_printer.h"

#include <charconv>
#include <string>
#include <system_error>
#include <utility>

#include "cdp/executor.h"
#include "cdp/proto/page.h"
#include "service/page_ranges.h"
#include "service/rendering_option.h"
#include "traces/tracer_lookup.h"

namespace pixtrand::service {
namespace {

// A number in the fewest digits that read back as it.
std::string shortest(double v) {
  // The shortest form of a double needs at most 24 characters, so 32 suffice. to_chars writes no
  // terminator, hence the string built from buf to end.
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

// Joins the printer's own options with the two values taken from the render's config; action fills
// in all five.
struct printSettings {
  PaperSize paperSize;
  bool printBackground = true;
  std::string pageRanges;
  bool landscape = false;
  double pageScaleFactor = 0;
};

base::Result<std::string> printToPDF(const base::Context& ctx, const printSettings& s) {
  auto [sctx, span] = traces::TracerFromContext(ctx, traces::kServiceTracerName)
                          ->Start(ctx, "pdfPrinter.action",
                                  {.attributes = {{"paperSize", s.paperSize.Name()},
                                                  {"printBackground", s.printBackground},
                                                  {"landscape", s.landscape},
                                                  {"pageScaleFactor", s.pageScaleFactor}}});
  // Needed even though WithPaperSize checks the name: a PDFPrinter built directly from options has
  // not been through that check. On failure no command is sent.
  auto inches = s.paperSize.FormatInches();
  if (!inches) {
    span->SetStatus(traces::StatusCode::kError, inches.error().Message());
    return base::Fail(base::Error::Wrap("failed to get paper size dimensions", inches.error()));
  }
  const double scale = PrintScale(s.pageScaleFactor);
  // Width and height go out as the table has them, also for landscape. The browser turns the
  // paper, so swapping them here would turn it back.
  auto pdf = cdp::Execute(sctx, cdp::page::PrintToPDFParams{
                                    .landscape = s.landscape,
                                    .printBackground = s.printBackground,
                                    .scale = scale,
                                    .paperWidth = inches->width,
                                    .paperHeight = inches->height,
                                    .marginTop = 0,
                                    .marginBottom = 0,
                                    .marginLeft = 0,
                                    .marginRight = 0,
                                    .pageRanges = s.pageRanges,
                                });
  if (!pdf) {
    span->SetStatus(traces::StatusCode::kError, pdf.error().Message());
    // The span keeps the browser's own error; the caller gets the page-range error instead when
    // pageRangesRefused returns one.
    const base::Error ranges = pageRangesRefused(s.pageRanges, pdf.error());
    return base::Fail(base::Error::Wrap("failed to print to PDF", ranges ? ranges : pdf.error()));
  }
  span->SetStatus(traces::StatusCode::kOk, "PDF printed successfully");
  // The explicit move is needed because a member of a local is not moved implicitly, and the PDF
  // would be copied.
  return std::move(pdf->data.bytes);
}

}  // namespace

// Zero counts as no zoom and avoids a division by zero.
double PrintScale(double pageScaleFactor) { return pageScaleFactor == 0 ? 1 : 1 / pageScaleFactor; }

base::Status CheckPrintScale(double pageScaleFactor) {
  const double scale = PrintScale(pageScaleFactor);
  // Both limits are included, so factors 0.5 and 10 pass. NaN and negative scales fail the
  // comparison and are refused.
  if (scale >= kMinPrintScale && scale <= kMaxPrintScale) return base::Ok();
  return base::Fail("the PDF print scale 1/" + shortest(pageScaleFactor) + " = " + shortest(scale) +
                    " is outside " + shortest(kMinPrintScale) + " to " + shortest(kMaxPrintScale));
}

cdp::Action PDFPrinter::prepare(const RenderPage&, const config::BrowserConfig&) const {
  return cdp::ActionFunc([](const base::Context&) { return base::Ok(); });
}

base::Result<Rendered> PDFPrinter::action(const base::Context& ctx, const config::BrowserConfig& cfg) const {
  auto pdf = printToPDF(ctx, {.paperSize = opts_.paperSize,
                              .printBackground = opts_.printBackground,
                              .pageRanges = opts_.pageRanges,
                              .landscape = cfg.Landscape,
                              .pageScaleFactor = cfg.PageScaleFactor});
  if (!pdf) return base::Fail(pdf.error());
  return Rendered{.data = std::move(*pdf), .contentType = contentType()};
}

PDFPrinterOption WithPaperSize(PaperSize size) {
  return [size = std::move(size)](PDFPrinterOptions& o) -> base::Status {
    // Runs when the option is applied, not when it is made. A bad name leaves o unchanged.
    if (auto inches = size.FormatInches(); !inches) {
      return base::Fail(
          base::Error::WithCause(ErrInvalidBrowserOption.Message() +
                                     ": could not get paper size in inches: " + inches.error().Message(),
                                 ErrInvalidBrowserOption));
    }
    o.paperSize = size;
    return base::Ok();
  };
}

PDFPrinterOption WithPrintingBackground(bool value) {
  return [value](PDFPrinterOptions& o) {
    o.printBackground = value;
    return base::Ok();
  };
}

PDFPrinterOption WithPageRanges(std::string ranges) {
  return [ranges = std::move(ranges)](PDFPrinterOptions& o) {
    o.pageRanges = ranges;
    return base::Ok();
  };
}

base::Result<std::shared_ptr<PDFPrinter>> NewPDFPrinter(const std::vector<PDFPrinterOption>& opts) {
  auto o = ApplyPrinterOptions("PDF", opts);
  if (!o) return base::Fail(o.error());
  return std::make_shared<PDFPrinter>(std::move(*o));
}

}  // namespace pixtrand::service
