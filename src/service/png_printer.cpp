/*
 * Captures the page as a PNG, of the viewport as it stands or of the full page height. The two
 * cases differ in prepare alone: for full height it enlarges the viewport and waits for readiness,
 * and action then takes the same plain screenshot. So prepare has to run before action on the same
 * page, or a full-height printer captures just the original viewport.
 */
#include "service/png_printer.h"

#include <utility>

#include "cdp/actions.h"
#include "cdp/executor.h"
#include "cdp/proto/page.h"
#include "service/content_element.h"
#include "service/readiness.h"
#include "traces/tracer_lookup.h"

namespace pixtrand::service {
namespace {

// Grows the viewport to the page's scroll height (capped), then waits for
// readiness again.
base::Status prepareFullHeight(const base::Context& ctx, const RenderPage& page,
                               const config::BrowserConfig& cfg) {
  auto [sctx, span] = traces::TracerFromContext(ctx, traces::kServiceTracerName)
                          ->Start(ctx, "pngPrinter.prepare",
                                  {.attributes = {{"currentViewportWidth", cfg.MinWidth},
                                                  {"currentViewportHeight", cfg.MinHeight},
                                                  {"landscape", cfg.Landscape}}});
  int64_t height = 0;
  // Measured in the page, so the page must already be loaded and laid out at the render's width.
  if (auto st = cdp::Evaluate(std::string(kContentElement) + ".scrollHeight", &height).Do(sctx); !st) {
    span->SetStatus(traces::StatusCode::kError, "failed to get scroll height: " + st.error().Message());
    return base::Fail(base::Error::Wrap("failed to get scroll height", st.error()));
  }
  span->AddEvent("obtained scroll height", {{"scrollHeight", height}});
  // Capped before the comparison below: a page claiming 20000 pixels is treated as one of 16384.
  if (height > kMaxFullHeight) {
    span->AddEvent("full height capped", {{"scrollHeight", height}, {"cappedHeight", kMaxFullHeight}});
    height = kMaxFullHeight;
  }
  // The viewport is never shrunk: a page of 800 pixels in a viewport of 1000 keeps the 1000. With
  // nothing resized, the second readiness wait is skipped too.
  if (height <= cfg.MinHeight) {
    span->AddEvent("no viewport resize needed");
    return base::Ok();
  }
  span->AddEvent("resizing viewport for full height capture",
                 {{"originalHeight", cfg.MinHeight}, {"newHeight", height}});
  // The width stays the render's in either orientation: the orientation
  // only tells the page how the screen is turned.
  auto resize = cdp::EmulateViewport(cfg.MinWidth, height,
                                     cfg.Landscape ? cdp::EmulateLandscape : cdp::EmulatePortrait);
  if (auto st = resize.Do(sctx); !st) {
    span->SetStatus(traces::StatusCode::kError, "failed to resize viewport: " + st.error().Message());
    return base::Fail(base::Error::Wrap("failed to resize viewport for full height", st.error()));
  }
  span->SetStatus(traces::StatusCode::kOk, "viewport resized successfully");
  // The resize can make the page lay out and load more, so a screenshot taken at once could show
  // unfinished parts. The height is not measured again, so growth during this wait does not
  // enlarge the capture.
  if (auto st = waitForReady(sctx, page, cfg).Do(sctx); !st) {
    return base::Fail(base::Error::Wrap("failed to wait for readiness after resizing viewport", st.error()));
  }
  return base::Ok();
}

base::Result<std::string> captureScreenshot(const base::Context& ctx, bool fullHeight) {
  auto [sctx, span] = traces::TracerFromContext(ctx, traces::kServiceTracerName)
                          ->Start(ctx, "pngPrinter.action", {.attributes = {{"fullHeight", fullHeight}}});
  // fullHeight goes into the span alone. The command is the same in both cases, because the
  // viewport set earlier decides how much is captured.
  auto shot = cdp::Execute(sctx, cdp::page::CaptureScreenshotParams{.format = "png", .fromSurface = true});
  if (!shot) {
    span->SetStatus(traces::StatusCode::kError, shot.error().Message());
    return base::Fail(base::Error::Wrap("failed to capture screenshot", shot.error()));
  }
  span->SetStatus(traces::StatusCode::kOk, "screenshot captured");
  return std::move(shot->data.bytes);
}

}  // namespace

cdp::Action PNGPrinter::prepare(const RenderPage& page, const config::BrowserConfig& cfg) const {
  if (!opts_.fullHeight) return cdp::ActionFunc([](const base::Context&) { return base::Ok(); });
  // The action runs after prepare has returned, so it owns copies of page and config; captured
  // references could dangle by then.
  return cdp::ActionFunc(
      [page, cfg = cfg.DeepClone()](const base::Context& ctx) { return prepareFullHeight(ctx, page, cfg); });
}

// Needs nothing from the config, since the viewport size is already in effect in the page.
base::Result<Rendered> PNGPrinter::action(const base::Context& ctx, const config::BrowserConfig&) const {
  auto png = captureScreenshot(ctx, opts_.fullHeight);
  if (!png) return base::Fail(png.error());
  return Rendered{.data = std::move(*png), .contentType = contentType()};
}

PNGPrinterOption WithFullHeight(bool value) {
  // Captures the value, so the option can be stored and applied later. If it is given twice, the
  // later one wins.
  return [value](PNGPrinterOptions& o) {
    o.fullHeight = value;
    return base::Ok();
  };
}

base::Result<std::shared_ptr<PNGPrinter>> NewPNGPrinter(const std::vector<PNGPrinterOption>& opts) {
  auto o = ApplyPrinterOptions("PNG", opts);
  if (!o) return base::Fail(o.error());
  return std::make_shared<PNGPrinter>(*o);
}

}  // namespace pixtrand::service
