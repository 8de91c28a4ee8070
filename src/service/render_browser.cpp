/*
 * Brings up one browser for one render, runs actions on it and takes it down again. Start and
 * Adopt both build the object with its scope and fault first and then give it the session through
 * adopt, so an error return destroys the object and its destructor closes whatever it holds.
 * Cancelling run_ is the shared stop signal: a task's fault, a lost connection and the destructor
 * all use it.
 */
#include "service/render_browser.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "cdp/actions.h"
#include "cdp/errors.h"
#include "cdp/executor.h"
#include "cdp/launch_settings.h"
#include "cdp/proto/browser.h"
#include "cdp/proto/emulation.h"
#include "service/browser_loggers.h"
#include "service/launch_options.h"

namespace pixtrand::service {

base::Result<base::TempDir> renderDirectory() {
  auto dir = base::TempDir::Make("pixtrand-render-");
  if (!dir)
    return base::Fail(base::Error::Wrap("failed to create temporary directory for browser CWD", dir.error()));
  return dir;
}

// scope_ is read from run_, not from the parameter, which has been moved from by then; this needs
// run_ to stay declared before scope_.
RenderBrowser::RenderBrowser(base::TempDir dir, base::CancelScope run, std::shared_ptr<RenderFault> fault,
                             base::Duration teardownLimit)
    : dir_(std::move(dir)),
      run_(std::move(run)),
      fault_(std::move(fault)),
      scope_(run_.ctx),
      teardownLimit_(teardownLimit) {}

// The close after a failed attach gets a fresh deadline, because start may have ended already and
// be the reason for the failure. The attach's error is returned and the outcome of the close is
// dropped.
base::Result<std::shared_ptr<cdp::BrowserSession>> LaunchBrowser(
    const base::Context& start, const std::vector<cdp::ExecAllocatorOption>& launch,
    const std::vector<cdp::BrowserOption>& opts, base::Duration teardownLimit) {
  auto session = cdp::BrowserSession::Launch(start, cdp::NewLaunchSettings(launch), opts);
  if (!session) return base::Fail(session.error());
  // The end of start, or a lost connection, ends the attach's waits.
  if (auto st = (*session)->AttachPage(start); !st) {
    (void)(*session)->Close(base::Clock::now() + teardownLimit);
    return base::Fail(st.error());
  }
  return session;
}

base::Result<std::unique_ptr<RenderBrowser>> RenderBrowser::Start(const base::Context& ctx, base::TempDir dir,
                                                                  const config::BrowserConfig& cfg,
                                                                  const base::log::Logger& log,
                                                                  base::Duration teardownLimit) {
  // The options need dir's path, so they are built before dir is moved into the object.
  auto launch = createAllocatorOptions(ctx, dir.path(), cfg);
  if (!launch) return base::Fail(base::Error::Wrap("failed to create allocator options", launch.error()));

  base::CancelScope run = base::WithCancel(ctx);
  auto fault = std::make_shared<RenderFault>(run.cancel);
  std::unique_ptr<RenderBrowser> b(
      new RenderBrowser(std::move(dir), std::move(run), std::move(fault), teardownLimit));
  auto session = LaunchBrowser(b->scope_, *launch, browserLoggers(ctx, log), teardownLimit);
  if (!session) return base::Fail(b->failed(session.error()));
  b->adopt(std::move(*session));
  return b;
}

base::Result<std::unique_ptr<RenderBrowser>> RenderBrowser::Adopt(const base::Context& ctx,
                                                                  StartedBrowser started,
                                                                  const config::BrowserConfig& cfg,
                                                                  base::Duration teardownLimit) {
  base::CancelScope run = base::WithCancel(ctx);
  auto fault = std::make_shared<RenderFault>(run.cancel);
  std::unique_ptr<RenderBrowser> b(
      new RenderBrowser(std::move(started.dir), std::move(run), std::move(fault), teardownLimit));
  b->adopted_ = true;
  if (started.log) started.log->Bind(ctx);
  b->adopt(std::move(started.session));
  // Asked here because the steps below send nothing when time zone and window size already match,
  // and a browser that died while standing by would then be returned as a success.
  if (b->session_->LostConnection().Done() || !b->page_) return base::Fail(b->failed(cdp::ErrChannelClosed));
  const LaunchInputs inputs = RequestLaunchInputs(ctx, cfg);
  if (const std::string zone = LaunchTimeZone(inputs); zone != started.timeZone) {
    // zone can be captured by reference because Run returns before it goes out of scope. Run has
    // already wrapped the error, so it is passed on as it is.
    auto st = b->Run({cdp::ActionFunc([&zone](const base::Context& c) {
      return cdp::Execute(c, cdp::emulation::SetTimezoneOverrideParams{.timezoneId = zone});
    })});
    if (!st) return base::Fail(st.error());
  }
  if (const std::string size = LaunchWindowSize(LaunchOptions(b->Dir(), cfg, inputs));
      size != started.windowSize) {
    int64_t width = 0, height = 0;
    // A size of "1280,720" gives width 1280 and height 720; text that does not yield two numbers
    // leaves the window as it was.
    if (std::sscanf(size.c_str(), "%" SCNd64 ",%" SCNd64, &width, &height) == 2) {
      auto st = b->Run({cdp::ActionFunc([width, height](const base::Context& c) -> base::Status {
        auto window = cdp::Execute(c, cdp::browser::GetWindowForTargetParams{});
        if (!window) return base::Fail(window.error());
        return cdp::Execute(c, cdp::browser::SetWindowBoundsParams{
                                   .windowId = window->windowId,
                                   .bounds = {.width = width, .height = height},
                               });
      })});
      if (!st) return base::Fail(st.error());
    }
  }
  return b;
}

void RenderBrowser::adopt(std::shared_ptr<cdp::BrowserSession> session) {
  session_ = std::move(session);
  // The raw pointer holds because session_ outlives this callback: it is declared earlier, and the
  // destructor resets the callback before closing the session.
  killOnEnd_.emplace(scope_, [s = session_.get()] { s->Kill(); });
  onLost_.emplace(session_->LostConnection(), run_.cancel);
  page_ = session_->Page();
}

// Both callbacks go before the close, so that neither the scope's end nor the connection closing
// sets off a kill or a cancel during an orderly shutdown. session_ is null when the launch failed.
RenderBrowser::~RenderBrowser() {
  killOnEnd_.reset();
  onLost_.reset();
  page_.reset();
  if (session_) (void)session_->Close(base::Clock::now() + teardownLimit_);
  run_.cancel();
  // dir_ goes last, with the browser gone.
}

// A failing task cancels the scope, so the action beside it may report a mere cancellation; the
// fault is asked first to name the cause.
base::Error RenderBrowser::failed(const base::Error& err) const {
  if (const base::Error task = fault_->Err()) return base::Error::Wrap("failed to run browser", task);
  return base::Error::Wrap("failed to run browser", err);
}

base::Status RenderBrowser::Run(const std::vector<cdp::Action>& actions) const {
  const base::Status st = session_->Run(scope_, actions);
  // A task can fail although the actions succeeded, so the fault is asked in both cases. With st
  // fine, failed takes its error from the fault and the empty one is just a filler.
  if (fault_->Err() || !st) return base::Fail(failed(st ? base::Error() : st.error()));
  return base::Ok();
}

}  // namespace pixtrand::service
