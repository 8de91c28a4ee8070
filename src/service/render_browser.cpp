#include "service/render_browser.h"

#include <utility>

#include "cdp/launch_settings.h"
#include "service/browser_loggers.h"
#include "service/launch_options.h"

namespace pixtrand::service {

base::Result<base::TempDir> renderDirectory() {
  auto dir = base::TempDir::Make("pixtrand-render-");
  if (!dir)
    return base::Fail(base::Error::Wrap("failed to create temporary directory for browser CWD", dir.error()));
  return dir;
}

RenderBrowser::RenderBrowser(base::TempDir dir, base::CancelScope run, std::shared_ptr<RenderFault> fault,
                             base::Duration teardownLimit)
    : dir_(std::move(dir)),
      run_(std::move(run)),
      fault_(std::move(fault)),
      scope_(WithRenderFault(run_.ctx, fault_)),
      teardownLimit_(teardownLimit) {}

base::Result<std::unique_ptr<RenderBrowser>> RenderBrowser::Start(const base::Context& ctx, base::TempDir dir,
                                                                  const config::BrowserConfig& cfg,
                                                                  const base::log::Logger& log,
                                                                  base::Duration teardownLimit) {
  auto launch = createAllocatorOptions(ctx, dir.path(), cfg);
  if (!launch) return base::Fail(base::Error::Wrap("failed to create allocator options", launch.error()));

  base::CancelScope run = base::WithCancel(ctx);
  auto fault = std::make_shared<RenderFault>(run.cancel);
  std::unique_ptr<RenderBrowser> b(
      new RenderBrowser(std::move(dir), std::move(run), std::move(fault), teardownLimit));

  auto session =
      cdp::BrowserSession::Launch(b->scope_, cdp::NewLaunchSettings(*launch), browserLoggers(ctx, log));
  if (!session) return base::Fail(b->failed(session.error()));
  b->session_ = std::move(*session);
  b->killOnEnd_.emplace(b->scope_, [s = b->session_.get()] { s->Kill(); });
  b->onLost_.emplace(b->session_->LostConnection(), b->run_.cancel);
  if (auto st = b->session_->AttachPage(b->scope_); !st) return base::Fail(b->failed(st.error()));
  b->page_ = b->session_->Page();
  return b;
}

RenderBrowser::~RenderBrowser() {
  killOnEnd_.reset();
  onLost_.reset();
  page_.reset();
  if (session_) (void)session_->Close(base::Clock::now() + teardownLimit_);
  run_.cancel();
  // dir_ goes last, with the browser gone.
}

base::Error RenderBrowser::failed(const base::Error& err) const {
  if (const base::Error task = fault_->Err()) return base::Error::Wrap("failed to run browser", task);
  return base::Error::Wrap("failed to run browser", err);
}

base::Status RenderBrowser::Run(const std::vector<cdp::Action>& actions) const {
  const base::Status st = session_->Run(scope_, actions);
  if (fault_->Err() || !st) return base::Fail(failed(st ? base::Error() : st.error()));
  return base::Ok();
}

}  // namespace pixtrand::service
