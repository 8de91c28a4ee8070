// Printer: the last stage of a render. Once the page is loaded and ready,
// the printer's preparation action adjusts the page for output, and its
// output step produces the bytes from the page and returns them with their
// media type. The render builds the preparation action with the rest of its
// action list and runs both last ("printer.prepare", then "printer.action").
//
// The printers are PNGPrinter (png_printer.h) and PDFPrinter
// (pdf_printer.h). A printer is built per request and holds only its
// settings (its options, fixed at construction); the actions it returns own
// snapshots of what they need, so a printer may be used by several renders
// at once. Thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cdp/action.h"
#include "config/browser_config.h"
#include "service/render_page.h"

namespace pixtrand::service {

// What a render produced: the printer's bytes and media type. (A failed
// render has no bytes; its error is answered as plain text.)
struct Rendered {
  std::string data;
  std::string contentType;
};

// A printer's options: its defaults, then opts in order; the first failure
// ends with "failed to apply <kind> printer option: %w".
template <class O>
base::Result<O> ApplyPrinterOptions(std::string_view kind,
                                    const std::vector<std::function<base::Status(O&)>>& opts) {
  O o;
  for (const auto& opt : opts) {
    if (auto st = opt(o); !st) {
      return base::Fail(
          base::Error::Wrap("failed to apply " + std::string(kind) + " printer option", st.error()));
    }
  }
  return o;
}

class Printer {
 public:
  virtual ~Printer() = default;
  // The output step: the bytes from the page in ctx (which carries the page
  // as its command executor), with contentType().
  virtual base::Result<Rendered> action(const base::Context& ctx, const config::BrowserConfig& cfg) const = 0;
  // The media type of the bytes.
  virtual std::string contentType() const = 0;
  // The preparation action, run right before the output step.
  virtual cdp::Action prepare(const RenderPage& page, const config::BrowserConfig& cfg) const = 0;
  // Whether the preparation brings the whole page into view and waits for
  // readiness there (so the render's scrolling need not hold each position
  // long).
  virtual bool showsWholePage() const { return false; }
};

}  // namespace pixtrand::service
