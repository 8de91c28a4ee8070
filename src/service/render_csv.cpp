// BrowserService::RenderCSV: the CSV file that a page downloads. The page
// is loaded in a fresh browser (launched as for Render, with the service's
// own configuration, unchanged) through six labelled actions:
//   trackProcess, network.Enable, setHeaders (Accept-Language only),
//   setCookies (renderKey), SetDownloadBehavior, Navigate
// and the download directory "_pxd_downloads" inside the render's temporary
// directory is then watched every 100 ms (csv_download.h) until a finished
// CSV file is there or the caller's scope ends. No request interception and
// no readiness wait. Everything of the capture goes on every way out, as for
// Render.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/defer.h"
#include "base/temp_dir.h"
#include "base/text.h"
#include "cdp/actions.h"
#include "cdp/allocator.h"
#include "cdp/executor.h"
#include "cdp/proto/browser.h"
#include "cdp/proto/network.h"
#include "service/browser_loggers.h"
#include "service/browser_service.h"
#include "service/launch_options.h"
#include "service/network_events.h"
#include "service/render_actions.h"
#include "service/render_fault.h"
#include "traces/tracer_lookup.h"

namespace pixtrand::service {
namespace {

constexpr char kDownloadDir[] = "_pxd_downloads";
// Where a namespaced browser sees the download directory: the render's
// directory is its /tmp.
constexpr char kSandboxDownloadDir[] = "/tmp/_pxd_downloads";
constexpr auto kPollInterval = std::chrono::milliseconds(100);

}  // namespace

base::Result<DownloadedFile> BrowserService::RenderCSV(const base::Context& ctx, const std::string& url,
                                                       const std::string& render_key,
                                                       const std::string& domain,
                                                       const std::string& accept_language) const {
  auto [sctx, span] =
      traces::TracerFromContext(ctx, traces::kServiceTracerName)->Start(ctx, "BrowserService.RenderCSV");
  const auto start = base::Clock::now();
  if (url.empty()) return base::Fail("url must not be empty");

  auto dir = base::TempDir::Make("pixtrand-render-");
  if (!dir) {
    return base::Fail(base::Error::Wrap("failed to create temporary directory for browser CWD", dir.error()));
  }
  const std::string downloads = dir->path() + "/" + kDownloadDir;
  if (::mkdir(downloads.c_str(), 0755) != 0) {
    return base::Fail(base::Error::Wrap("failed to create download directory at " + base::Quote(downloads),
                                        base::Error::New(std::strerror(errno))));
  }
  auto launch = createAllocatorOptions(sctx, dir->path(), cfg_);
  if (!launch) return base::Fail(base::Error::Wrap("failed to create allocator options", launch.error()));

  // As in Render: a task failing beside the actions ends this scope.
  const base::CancelScope run = base::WithCancel(sctx);
  base::Defer endRun(run.cancel);
  const auto fault = std::make_shared<RenderFault>(run.cancel);
  const base::Context rctx = WithRenderFault(run.ctx, fault);

  auto [actx, endAllocator] = cdp::NewExecAllocator(rctx, *launch);
  base::Defer stopBrowser(endAllocator);
  auto [dctx, endDriver] = cdp::NewContext(actx, {browserLoggers(sctx, log_)});
  base::Defer endDriverContext(endDriver);
  span->AddEvent("browser allocated");

  std::optional<config::HeaderMap> headers;
  if (!accept_language.empty()) headers = config::HeaderMap{{"Accept-Language", accept_language}};

  const std::shared_ptr<NetworkEvents> network = handleNetworkEvents(dctx, metrics_);
  base::Defer stopContinuations([&network] { network->Stop(); });

  const std::string downloadPath = cfg_.Namespaced ? kSandboxDownloadDir : downloads;
  const std::vector<std::pair<const char*, cdp::Action>> steps = {
      {"trackProcess", trackProcess(processes_)},
      {"network.Enable",
       cdp::ActionFunc([](const base::Context& c) { return cdp::Execute(c, cdp::network::EnableParams{}); })},
      {"setHeaders", setHeaders(headers)},
      {"setCookies",
       setCookies({config::CookieParam{.Name = "renderKey", .Value = render_key, .Domain = domain}})},
      {"SetDownloadBehavior", cdp::ActionFunc([downloadPath](const base::Context& c) {
         return cdp::Execute(c,
                             cdp::browser::SetDownloadBehaviorParams{
                                 .behavior = "allow", .downloadPath = downloadPath, .eventsEnabled = false});
       })},
      {"Navigate", cdp::Navigate(url)},
  };
  std::vector<cdp::Action> actions;
  actions.reserve(steps.size());
  for (const auto& [label, action] : steps) actions.push_back(observingAction(label, action, metrics_));

  metrics_->browser_instances_active.Inc();
  base::Defer restoreGauge([this] { metrics_->browser_instances_active.Dec(); });

  const base::Status st = cdp::Run(dctx, actions);
  if (const base::Error err = fault->Err())
    return base::Fail(base::Error::Wrap("failed to run browser", err));
  if (!st) return base::Fail(base::Error::Wrap("failed to run browser", st.error()));
  span->AddEvent("actions completed");

  downloadWatch watch(downloads, csvMaxBytes_);
  for (;;) {
    if (sctx.Done()) return base::Fail(sctx.Err());
    auto found = watch.Poll();
    if (!found) return base::Fail(found.error());
    if (*found) {
      span->AddEvent("downloaded file located", {{"path", (*found)->path}});
      metrics_->browser_render_csv_duration.Observe(
          std::chrono::duration<double>(base::Clock::now() - start).count());
      return std::move(**found);
    }
    if (run.ctx.WaitFor(kPollInterval)) {
      if (const base::Error err = fault->Err())
        return base::Fail(base::Error::Wrap("failed to run browser", err));
      return base::Fail(sctx.Err());
    }
  }
}

}  // namespace pixtrand::service
