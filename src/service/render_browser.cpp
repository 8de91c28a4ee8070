/*
 * Assembles the nested scopes a browser needs, from render scope to allocator to driver context,
 * and unwinds them from the inside out. New stores each end function in the object as soon as it
 * has it, and the destructor calls those that were set. Run reports through the fault that New
 * placed in the render scope.
 */
#include "service/render_browser.h"

#include <utility>

#include "cdp/allocator.h"
#include "cdp/context.h"
#include "service/browser_loggers.h"
#include "service/launch_options.h"

namespace pixtrand::service {

base::Result<base::TempDir> renderDirectory() {
  auto dir = base::TempDir::Make("pixtrand-render-");
  if (!dir)
    return base::Fail(base::Error::Wrap("failed to create temporary directory for browser CWD", dir.error()));
  return dir;
}

base::Result<std::unique_ptr<renderBrowser>> renderBrowser::New(const base::Context& ctx, base::TempDir dir,
                                                                const config::BrowserConfig& cfg,
                                                                const base::log::Logger& log) {
  // Done before any scope is opened, so a failure here leaves only the directory to clean up,
  // which dir does itself.
  auto launch = createAllocatorOptions(ctx, dir.path(), cfg);
  if (!launch) return base::Fail(base::Error::Wrap("failed to create allocator options", launch.error()));

  base::CancelScope run = base::WithCancel(ctx);
  auto fault = std::make_shared<RenderFault>(run.cancel);
  // Contexts derived from rctx carry the fault, which is how listeners registered on the driver
  // context can find it. This has to come before run is moved into the object.
  const base::Context rctx = WithRenderFault(run.ctx, fault);
  std::unique_ptr<renderBrowser> b(new renderBrowser(std::move(dir), std::move(run), std::move(fault)));

  auto [actx, endAllocator] = cdp::NewExecAllocator(rctx, *launch);
  b->endAllocator_ = std::move(endAllocator);
  auto [dctx, endDriver] = cdp::NewContext(actx, {browserLoggers(ctx, log)});
  b->driver_ = std::move(dctx);
  b->endDriver_ = std::move(endDriver);
  return b;
}

renderBrowser::~renderBrowser() {
  if (endDriver_) endDriver_();
  if (endAllocator_) endAllocator_();
  run_.cancel();
  // dir_ goes last, with the browser gone.
}

base::Status renderBrowser::Run(const std::vector<cdp::Action>& actions) const {
  const base::Status st = cdp::Run(driver_, actions);
  // Read after the actions have ended, since a fault cancels the scope and the action error may be
  // just that cancellation.
  if (const base::Error err = fault_->Err())
    return base::Fail(base::Error::Wrap("failed to run browser", err));
  if (!st) return base::Fail(base::Error::Wrap("failed to run browser", st.error()));
  return base::Ok();
}

}  // namespace pixtrand::service
