// RenderBrowser: the browser of one Render or RenderCSV: a BrowserSession
// launched for it (cdp/browser_session.h) with the launch options of its
// directory and configuration (launch_options.h), its page attached, under
// a render scope of its own.
//
// The render scope is a child of the caller's scope carrying the render's
// RenderFault (render_fault.h): a task failing beside the actions ends it,
// and so does the loss of the browser's connection; Run then answers with
// the task's error (or the scope's). The end of the render scope asks the
// browser to end at once.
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
#include "config/browser_config.h"
#include "service/render_fault.h"
#include "service/render_page.h"

namespace pixtrand::service {

// The render's temporary directory (TMPDIR, else /tmp). Fails with "failed
// to create temporary directory for browser CWD: %w".
base::Result<base::TempDir> renderDirectory();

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
  const std::string& Dir() const { return dir_.path(); }

  // Runs actions on the page in the render scope; the first failure stops
  // them. A task's failure wins over the action error it caused. Errors:
  // "failed to run browser: %w".
  base::Status Run(const std::vector<cdp::Action>& actions) const;

 private:
  RenderBrowser(base::TempDir dir, base::CancelScope run, std::shared_ptr<RenderFault> fault,
                base::Duration teardownLimit);
  // The error of a failed step: the task's failure, if one came first.
  base::Error failed(const base::Error& err) const;

  // Declared in the reverse order of the teardown.
  base::TempDir dir_;
  base::CancelScope run_;
  std::shared_ptr<RenderFault> fault_;
  base::Context scope_;  // run_'s scope carrying the fault
  const base::Duration teardownLimit_;
  std::shared_ptr<cdp::BrowserSession> session_;
  std::shared_ptr<cdp::Target> page_;
  std::optional<base::DoneCallback> killOnEnd_;
  std::optional<base::DoneCallback> onLost_;
};

}  // namespace pixtrand::service
