// Printer: the last stage of a render. Once the page is loaded and ready,
// the printer's preparation action adjusts the page for output, and its
// output action produces the bytes and puts exactly one buffer into the
// render's result queue. The render asks for both actions while it builds
// its action list (before the browser starts) and runs them last
// ("printer.prepare", then "printer.action").
//
// The printers are pngPrinter (png_printer.h) and pdfPrinter
// (pdf_printer.h). A printer is built per request and holds only its
// settings; the actions it returns own snapshots of what they need, so a
// printer may be used by several renders at once. Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "base/channel.h"
#include "cdp/context.h"
#include "config/browser_config.h"

namespace pixtrand::service {

// The render's result queue: capacity 1, one byte buffer.
using ResultQueue = base::Channel<std::string>;

class Printer {
 public:
  virtual ~Printer() = default;
  // The output action: produces the bytes from the page and puts them into
  // out (which has room for them).
  virtual cdp::Action action(std::shared_ptr<ResultQueue> out, const config::BrowserConfig& cfg) const = 0;
  // The media type of the bytes.
  virtual std::string contentType() const = 0;
  // The preparation action, run right before the output action.
  virtual cdp::Action prepare(const config::BrowserConfig& cfg) const = 0;
};

}  // namespace pixtrand::service
