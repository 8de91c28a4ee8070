// RenderBrowser: the browser of one Render or RenderCSV: a BrowserSession
// launched for it (cdp/browser_session.h) with the launch options of its
// directory and configuration (launch_options.h), its page attached, under
// a render scope of its own; or one started ahead of need with the
// service's own configuration (a standby browser, standby_browsers.h) that
// the render adopts: its directory and session become the render's, its
// driver's log lines carry the render's scope, and when the render's time
// zone is not the one it was started in, its page gets the render's
// ("Emulation.setTimezoneOverride", which gives the page what TZ gives a
// browser started in that zone); when the render's window size is not the
// one it was started with, its window gets the render's
// ("Browser.setWindowBounds"; chromium-headless-shell goes on reporting the
// window it started with as its screen). Either way the browser has served
// no other render, and ends with this one.
//
// The render scope is a child of the caller's scope that the render's
// RenderFault (render_fault.h) ends: a task failing beside the actions ends
// it, and so does the loss of the browser's connection; Run then answers
// with the task's error (or the scope's). The end of the render scope asks
// the browser to end at once.
//
// It owns, and on every way out ends in this order: the session, closed
// within the teardown limit (the browser process is stopped and waited for,
// its profile removed; a browser that does not end in that time is logged
// with its process id and left to its guard, which ends it), the render
// scope, and the render's temporary directory.
//
// Owned by one render and used by its task only; not thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "base/temp_dir.h"
#include "cdp/action.h"
#include "cdp/browser_session.h"
#include "cdp/launch_settings.h"
#include "config/browser_config.h"
#include "service/browser_loggers.h"
#include "service/render_fault.h"
#include "service/render_page.h"

namespace pixtrand::service {

// The render's temporary directory (TMPDIR, else /tmp). Fails with "failed
// to create temporary directory for browser CWD: %w".
base::Result<base::TempDir> renderDirectory();

// A browser started before its render is known: its directory, its session
// with the page attached, where its driver's log lines go, the time zone it
// runs in (LaunchTimeZone) and the size of its window (LaunchWindowSize).
struct StartedBrowser {
  base::TempDir dir;
  std::shared_ptr<cdp::BrowserSession> session;
  std::shared_ptr<BrowserLogScope> log;
  std::string timeZone;
  std::string windowSize;
};

// Launches a browser with the launch options (launch_options.h) and
// attaches its page, each step bounded by start, its driver logging through
// opts. Errors: the launch's or the attach's (the browser is ended again
// then, within teardownLimit).
base::Result<std::shared_ptr<cdp::BrowserSession>> LaunchBrowser(
    const base::Context& start, const std::vector<cdp::ExecAllocatorOption>& launch,
    const std::vector<cdp::BrowserOption>& opts, base::Duration teardownLimit);

class RenderBrowser {
 public:
  // Launches the browser for dir and cfg under a new render scope of ctx,
  // with the browser loggers of log, and attaches its page. Errors: "failed
  // to create allocator options: %w", and "failed to run browser: %w" around
  // a launch or attach failure (the browser is gone again then).
  static base::Result<std::unique_ptr<RenderBrowser>> Start(const base::Context& ctx, base::TempDir dir,
                                                            const config::BrowserConfig& cfg,
                                                            const base::log::Logger& log,
                                                            base::Duration teardownLimit);
  // Adopts a browser started ahead of need for a render of cfg under a new
  // render scope of ctx (see above). Errors: "failed to run browser: %w"
  // around a lost connection or a refused time zone (the browser is ended
  // then, when the result goes).
  static base::Result<std::unique_ptr<RenderBrowser>> Adopt(const base::Context& ctx, StartedBrowser started,
                                                            const config::BrowserConfig& cfg,
                                                            base::Duration teardownLimit);
  ~RenderBrowser();
  RenderBrowser(const RenderBrowser&) = delete;
  RenderBrowser& operator=(const RenderBrowser&) = delete;

  cdp::BrowserSession& Session() const { return *session_; }
  // The page and the render's fault, for what listens to the page.
  RenderPage Page() const { return {*page_, fault_.get()}; }
  // The render scope: ends with the caller's scope, at a task's failure or
  // when the connection is lost.
  const base::Context& Scope() const { return scope_; }
  // The first failure of a task beside the actions, or none.
  base::Error Fault() const { return fault_->Err(); }
  // Where such a task reports, for one that may outlive the render (the
  // memory sampler).
  const std::shared_ptr<RenderFault>& SharedFault() const { return fault_; }
  const std::string& Dir() const { return dir_.path(); }
  // Whether the browser was started ahead of need.
  bool Adopted() const { return adopted_; }

  // Runs actions on the page in the render scope; the first failure stops
  // them. A task's failure wins over the action error it caused. Errors:
  // "failed to run browser: %w".
  base::Status Run(const std::vector<cdp::Action>& actions) const;

 private:
  RenderBrowser(base::TempDir dir, base::CancelScope run, std::shared_ptr<RenderFault> fault,
                base::Duration teardownLimit);
  // The error of a failed step: the task's failure, if one came first.
  base::Error failed(const base::Error& err) const;
  // Takes the session (its page attached) as the render's.
  void adopt(std::shared_ptr<cdp::BrowserSession> session);

  // Declared in the reverse order of the teardown.
  base::TempDir dir_;
  base::CancelScope run_;
  std::shared_ptr<RenderFault> fault_;
  base::Context scope_;  // run_'s scope
  const base::Duration teardownLimit_;
  std::shared_ptr<cdp::BrowserSession> session_;
  std::shared_ptr<cdp::Target> page_;
  std::optional<base::DoneCallback> killOnEnd_;
  std::optional<base::DoneCallback> onLost_;
  bool adopted_ = false;
};

}  // namespace pixtrand::service
