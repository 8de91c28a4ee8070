// BrowserService: turns one URL into one output file. Every Render copies
// the service's BrowserConfig, applies the request's rendering options,
// starts a fresh headless browser in a temporary directory of its own
// (render_browser.h) and drives it through fourteen labelled actions, in
// this order:
//   trackProcess, network.Enable, fetch.Enable, SetPageScaleFactor,
//   EmulateViewport, setHeaders, setCookies, Navigate, WaitReady(body),
//   scrollForElements, waitForDuration, waitForReady, printer.prepare,
//   printer.action
// each run through observingAction (a span of its label, and
// browser_action_duration). Navigate first adds the readiness wait's
// script for new documents (readiness.h). The printer's output step returns
// the bytes with their media type, which Render returns. The body's steps
// (WaitReady(body), the scrolls, the fingerprint of the readiness wait, a
// full-page capture's height) take the document element of a document
// without a body, so SVG and XML documents render (content_element.h).
// Every JavaScript dialog the page opens, in a render or a CSV capture, is
// answered at once (dialogs.h).
//
// With standby browsers (BrowserServiceOptions), a render or a CSV capture
// first takes one that is ready: a browser started ahead of need with the
// service's configuration, that no other render has used and that ends with
// this one (standby_browsers.h, render_browser.h); the span event "browser
// allocated" says which (standby). When none is ready, or the one taken
// cannot be used, the render starts its own as without standby.
//
// Failures wrap their causes, so the request's deadline or cancellation,
// ErrReadinessTimeout and ErrInvalidBrowserOption stay recognisable
// (base::Is). Render has no time limit of its own: the request's scope and
// the readiness timeout bound it, and its teardown takes at most the
// service's teardown limit more. A task working for the render beside its
// actions (event listeners, continuations of paused requests, the memory
// sampler) that fails unexpectedly fails the render with its error
// (render_fault.h), never the process.
//
// On every way out, in this order: browser_instances_active is restored,
// the answers to dialogs and the continuations of paused requests end, the
// browser's session is closed within the teardown limit (the browser
// process stopped and waited for, its profile removed; one that does not
// end in time is logged with its process id and left to its guard), the
// temporary directory is removed, the span ends. The browser never outlives
// its Render.
//
// GetVersion asks the browser executable for its version at every call.
//
// Built once at start-up, then only read: Render and GetVersion may run on
// any number of request tasks at once, each render on its own copy,
// directory and browser.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "cdp/action.h"
#include "cdp/browser_process.h"
#include "config/browser_config.h"
#include "metrics/catalogue.h"
#include "service/csv_download.h"
#include "service/memory_reservation.h"
#include "service/printer.h"
#include "service/process_stat.h"
#include "service/render_browser.h"
#include "service/rendering_option.h"
#include "service/standby_browsers.h"

namespace pixtrand::service {

// What a BrowserService works with besides the tracker and its
// configuration.
struct BrowserServiceOptions {
  std::shared_ptr<metrics::ProgramMetrics> metrics = metrics::ProgramShared();
  // Gets service=browser.
  base::log::Logger logger = base::log::Default();
  // The largest CSV download RenderCSV returns.
  size_t csvMaxBytes = kMaxCSVBytes;
  // How long the end of a render's browser may take.
  base::Duration teardownLimit = cdp::kTeardownLimit;
  // Standby browsers (standby_browsers.h) are kept when the configuration
  // asks for some (Standby), the browser is not namespaced (a namespaced
  // launch carries the request's trace identifier) and an admission is
  // given to ask before each is started (the server's limiter). They end
  // when life ends, or with the service.
  std::shared_ptr<BrowserAdmission> admission;
  base::Context life = base::Context::Background();
  // Their settings; count is the configuration's Standby.
  StandbyBrowsers::Options standby{};
};

class BrowserService {
 public:
  BrowserService(std::shared_ptr<ProcessStatService> processes, const config::BrowserConfig& cfg,
                 BrowserServiceOptions opts = {});

  // Renders url with printer after applying options (see above). ctx is the
  // request's scope: its deadline and trace context. The browser's memory
  // sampler reports to reservation (the memory admitted for this render;
  // none when null). Errors: "url must not
  // be empty", "failed to apply rendering option: %w", "failed to create
  // temporary directory for browser CWD: %w", "failed to create allocator
  // options: %w", "failed to run browser: %w", "failed to render: no data
  // received after browser quit".
  base::Result<Rendered> Render(const base::Context& ctx, const std::string& url, const Printer& printer,
                                const std::vector<RenderingOption>& options = {},
                                std::shared_ptr<ReservedMemory> reservation = nullptr) const;

  // The CSV file that the page at url downloads (see render_csv.cpp): the
  // page is loaded in a fresh browser allowed to download into a directory
  // of the render's own, with the cookie renderKey=render_key for domain
  // (when domain is not empty) and, when accept_language is not empty, that
  // Accept-Language header; a url that is itself the download counts; the
  // first *.csv there by name is returned once the browser has finished
  // writing it (csv_download.h), at most csvMaxBytes. Only ctx ends a page
  // that never downloads. The browser's memory sampler reports to
  // reservation, as Render's does. Errors: "url must not be empty", "failed to create
  // temporary directory for browser CWD: %w", "failed to create download
  // directory at %q: %w", "failed to create allocator options: %w", "failed
  // to run browser: %w", "failed to read files in chromium's working
  // directory: %w", "failed to read temporary file %q: %w", and ctx's own
  // error while waiting for the file.
  base::Result<DownloadedFile> RenderCSV(const base::Context& ctx, const std::string& url,
                                         const std::string& render_key, const std::string& domain,
                                         const std::string& accept_language,
                                         std::shared_ptr<ReservedMemory> reservation = nullptr) const;

  // The browser's version: the output of "<Path> --version", run directly
  // (no sandbox, no switches, the service's environment), with the blanks
  // around it removed; the program's whole process group is killed when ctx
  // ends first. Observes browser_get_version_duration. Fails with "failed to
  // get version of browser: %w" (the start failure, the exit status or ctx's
  // error).
  base::Result<std::string> GetVersion(const base::Context& ctx) const;

  // Standby browsers waiting for a render now (0 without standby).
  size_t StandbyReady() const { return standby_ ? standby_->Ready() : 0; }

 private:
  const config::BrowserConfig cfg_;
  const std::shared_ptr<ProcessStatService> processes_;
  const std::shared_ptr<metrics::ProgramMetrics> metrics_;
  const base::log::Logger log_;
  const size_t csvMaxBytes_;
  const base::Duration teardownLimit_;
  const std::unique_ptr<StandbyBrowsers> standby_;  // none: every render starts its own

  // The render's browser: a standby browser adopted for cfg when one is
  // ready, otherwise one started for it.
  base::Result<std::unique_ptr<RenderBrowser>> browserFor(const base::Context& ctx,
                                                          const config::BrowserConfig& cfg) const;
  // The "trackProcess" action of browser: its samples fail the render on an
  // unexpected failure and go to reservation.
  cdp::Action trackBrowser(const RenderBrowser& browser, std::shared_ptr<ReservedMemory> reservation) const;
};

std::shared_ptr<BrowserService> NewBrowserService(std::shared_ptr<ProcessStatService> processes,
                                                  const config::BrowserConfig& cfg);

}  // namespace pixtrand::service
