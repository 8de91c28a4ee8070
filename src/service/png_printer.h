// PNGPrinter: the PNG printer. Its output step takes a screenshot of the
// viewport ("Page.captureScreenshot", PNG, from the surface). With full
// height, its preparation first grows the viewport to the page's scroll
// height, keeping the render's width (MinWidth, in either orientation), and
// waits for readiness once more, since a taller viewport usually makes the
// page load more.
//
// The height grown to is capped at kMaxFullHeight pixels (the span event
// "full height capped" says when): a page can claim any scroll height, and
// the browser would draw a bitmap of width x height x 4 bytes for it. The
// cap is Chromium's own limit of a drawable surface's side; no dashboard
// comes near it, and a taller capture would come back cut or blank anyway.
// The render's scrolling through the page stops at the same height.
//
// Settings only; thread-safe (see printer.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"
#include "service/printer.h"

namespace pixtrand::service {

// The tallest full-height capture, in pixels.
inline constexpr int64_t kMaxFullHeight = 16384;

struct PNGPrinterOptions {
  // Grow the viewport to the page's scroll height before the screenshot.
  bool fullHeight = false;
};

class PNGPrinter final : public Printer {
 public:
  explicit PNGPrinter(PNGPrinterOptions opts = {}) : opts_(opts) {}
  base::Result<Rendered> action(const base::Context& ctx, const config::BrowserConfig& cfg) const override;
  std::string contentType() const override { return "image/png"; }
  cdp::Action prepare(const RenderPage& page, const config::BrowserConfig& cfg) const override;
  bool showsWholePage() const override { return opts_.fullHeight; }

  const PNGPrinterOptions& Options() const { return opts_; }

 private:
  const PNGPrinterOptions opts_;
};

using PNGPrinterOption = std::function<base::Status(PNGPrinterOptions&)>;

// Sets fullHeight; never fails.
PNGPrinterOption WithFullHeight(bool value);

// A printer with fullHeight false, then the options in order; the first
// failure ends with "failed to apply PNG printer option: %w".
base::Result<std::shared_ptr<PNGPrinter>> NewPNGPrinter(const std::vector<PNGPrinterOption>& opts = {});

}  // namespace pixtrand::service
