// PDFPrinter: the PDF printer. Its output step asks the browser to print
// the ready page ("Page.printToPDF") on a named paper size, without margins,
// header or footer, with or without backgrounds, for all pages or the given
// page ranges (the browser's syntax, e.g. "1-5, 8", page_ranges.h; ranges it
// rejects fail the render with an error wrapping ErrInvalidPageRanges). The
// print scale undoes the render's page zoom (1 divided by PageScaleFactor);
// the browser prints only at scales from 0.1 to 2. It needs no preparation.
//
// Settings only; thread-safe (see printer.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "service/paper_size.h"
#include "service/printer.h"

namespace pixtrand::service {

struct PDFPrinterOptions {
  PaperSize paperSize{"a4"};
  bool printBackground = true;
  std::string pageRanges{};  // empty: all pages
};

class PDFPrinter final : public Printer {
 public:
  explicit PDFPrinter(PDFPrinterOptions opts = {}) : opts_(std::move(opts)) {}
  base::Result<Rendered> action(const base::Context& ctx, const config::BrowserConfig& cfg) const override;
  std::string contentType() const override { return "application/pdf"; }
  cdp::Action prepare(const RenderPage& page, const config::BrowserConfig& cfg) const override;

  const PDFPrinterOptions& Options() const { return opts_; }

 private:
  const PDFPrinterOptions opts_;
};

using PDFPrinterOption = std::function<base::Status(PDFPrinterOptions&)>;

// Sets the paper after checking the name with FormatInches (so only the
// lower-case names pass; callers normalise with UnmarshalText first).
// Fails with "invalid browser option: could not get paper size in inches:
// <lookup error>", wrapping ErrInvalidBrowserOption.
PDFPrinterOption WithPaperSize(PaperSize size);
PDFPrinterOption WithPrintingBackground(bool value);
// Passed to the browser unchecked (callers check with CheckPageRanges).
PDFPrinterOption WithPageRanges(std::string ranges);

// The print scale of a page zoomed by pageScaleFactor: 1 / pageScaleFactor
// (1 for 0), and the scales the browser prints at.
double PrintScale(double pageScaleFactor);
inline constexpr double kMinPrintScale = 0.1;
inline constexpr double kMaxPrintScale = 2;
// Fails when the print scale of pageScaleFactor is outside them, with "the
// PDF print scale 1/<factor> = <scale> is outside 0.1 to 2".
base::Status CheckPrintScale(double pageScaleFactor);

// A printer for A4 with backgrounds and all pages, then the options in
// order; the first failure ends with "failed to apply PDF printer option: %w".
base::Result<std::shared_ptr<PDFPrinter>> NewPDFPrinter(const std::vector<PDFPrinterOption>& opts = {});

}  // namespace pixtrand::service
