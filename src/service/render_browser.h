// renderBrowser: the browser of one Render or RenderCSV, from its launch
// options to the driver context its actions run in.
//
// It owns, and on every way out ends in this order: the driver context, the
// allocator (the browser process is stopped and waited for, its profile
// removed), the render scope, and the render's temporary directory. The
// render scope is a child of the caller's scope carrying a RenderFault
// (render_fault.h): a task failing beside the actions ends it, and Run then
// answers with that task's error.
//
// Owned by one render and used by its task only; not thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/temp_dir.h"
#include "cdp/actions.h"
#include "config/browser_config.h"
#include "service/render_fault.h"

namespace pixtrand::service {

// The render's temporary directory (TMPDIR, else /tmp). Fails with "failed
// to create temporary directory for browser CWD: %w".
base::Result<base::TempDir> renderDirectory();

class renderBrowser {
 public:
  // The launch options of dir and cfg (failure: "failed to create allocator
  // options: %w"), and the allocator and driver context under a new render
  // scope of ctx, with the browser loggers of log. Nothing is started yet:
  // the browser starts with the first Run.
  static base::Result<std::unique_ptr<renderBrowser>> New(const base::Context& ctx, base::TempDir dir,
                                                          const config::BrowserConfig& cfg,
                                                          const base::log::Logger& log);
  ~renderBrowser();
  renderBrowser(const renderBrowser&) = delete;
  renderBrowser& operator=(const renderBrowser&) = delete;

  // The driver context: listeners register here, actions run here.
  const base::Context& ctx() const { return driver_; }
  // The render scope: ends with the caller's scope or at a task's failure.
  const base::Context& scope() const { return run_.ctx; }
  // The first failure of a task beside the actions, or none.
  base::Error Fault() const { return fault_->Err(); }
  const std::string& dir() const { return dir_.path(); }

  // Runs actions in the driver context; the first failure stops them. A
  // task's failure wins over the action error it caused. Errors: "failed to
  // run browser: %w".
  base::Status Run(const std::vector<cdp::Action>& actions) const;

 private:
  renderBrowser(base::TempDir dir, base::CancelScope run, std::shared_ptr<RenderFault> fault)
      : dir_(std::move(dir)), run_(std::move(run)), fault_(std::move(fault)) {}

  // Declared in the reverse order of the teardown.
  base::TempDir dir_;
  base::CancelScope run_;
  std::shared_ptr<RenderFault> fault_;
  std::function<void()> endAllocator_;
  base::Context driver_;
  std::function<void()> endDriver_;
};

}  // namespace pixtrand::service
