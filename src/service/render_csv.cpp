// BrowserService::RenderCSV: the CSV file that a page downloads. The page
// is loaded in a fresh browser (launched as for Render, with the service's
// own configuration, unchanged) through six labelled actions:
//   trackProcess, network.Enable, setHeaders (Accept-Language only),
//   setCookies (renderKey, when a domain is given), SetDownloadBehavior,
//   Navigate
// and the download directory "_pxd_downloads" inside the render's temporary
// directory is then watched every 100 ms (csv_download.h) until a finished
// CSV file is there or the caller's scope ends. No request interception and
// no readiness wait. Everything of the capture goes on every way out, as for
// Render.
//
// A URL that answers with an attachment is itself the download: the
// browser ends such a navigation with net::ERR_ABORTED and goes on
// downloading. So that error does not fail the capture at once; it does
// when nothing has appeared in the download directory kDownloadStartGrace
// after the navigation ended.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/defer.h"
#include "base/text.h"
#include "cdp/actions.h"
#include "cdp/executor.h"
#include "cdp/proto/browser.h"
#include "cdp/proto/network.h"
#include "service/browser_service.h"
#include "service/dialogs.h"
#include "service/network_events.h"
#include "service/render_actions.h"
#include "service/render_browser.h"
#include "traces/tracer_lookup.h"

namespace pixtrand::service {
namespace {

constexpr char kDownloadDir[] = "_pxd_downloads";
// Where a namespaced browser sees the download directory: the render's
// directory is its /tmp.
constexpr char kSandboxDownloadDir[] = "/tmp/_pxd_downloads";
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// How long a navigation that ended in a download may take to show its file
// in the download directory.
constexpr auto kDownloadStartGrace = std::chrono::seconds(5);

// A URL that answers with an attachment: the browser turns the navigation
// into a download and ends the navigation itself with net::ERR_ABORTED,
// while the download goes on.
bool becameDownload(const base::Error& err) { return err.Message().ends_with("net::ERR_ABORTED"); }

}  // namespace

base::Result<DownloadedFile> BrowserService::RenderCSV(const base::Context& ctx, const std::string& url,
                                                       const std::string& render_key,
                                                       const std::string& domain,
                                                       const std::string& accept_language,
                                                       std::shared_ptr<ReservedMemory> reservation) const {
  auto [sctx, span] =
      traces::TracerFromContext(ctx, traces::kServiceTracerName)->Start(ctx, "BrowserService.RenderCSV");
  const auto start = base::Clock::now();
  if (url.empty()) return base::Fail("url must not be empty");

  // The service's own configuration, unchanged.
  auto browser = browserFor(sctx, cfg_);
  if (!browser) return base::Fail(browser.error());
  const std::string downloads = (*browser)->Dir() + "/" + kDownloadDir;
  if (::mkdir(downloads.c_str(), 0755) != 0) {
    return base::Fail(base::Error::Wrap("failed to create download directory at " + base::Quote(downloads),
                                        base::Error::New(std::strerror(errno))));
  }
  const base::Context& rctx = (*browser)->Scope();
  span->AddEvent("browser allocated", {{"standby", (*browser)->Adopted()}});

  std::optional<config::HeaderMap> headers;
  if (!accept_language.empty()) headers = config::HeaderMap{{"Accept-Language", accept_language}};

  const std::shared_ptr<NetworkEvents> network = handleNetworkEvents(rctx, (*browser)->Page(), metrics_);
  base::Defer stopContinuations([&network] { network->Stop(); });
  const std::shared_ptr<DialogAnswers> dialogs = answerDialogs(rctx, (*browser)->Page(), log_);
  base::Defer stopAnswers([&dialogs] { dialogs->Stop(); });

  // The browser takes no cookie without a domain (nor a page URL, which
  // is not loaded yet): without a domain the page gets no cookie, as with
  // Render.
  std::vector<config::CookieParam> cookies;
  if (!domain.empty()) cookies.push_back({.Name = "renderKey", .Value = render_key, .Domain = domain});

  const std::string downloadPath = cfg_.Namespaced ? kSandboxDownloadDir : downloads;
  const std::vector<std::pair<const char*, cdp::Action>> steps = {
      {"trackProcess", trackBrowser(**browser, std::move(reservation))},
      {"network.Enable", enableNetwork()},
      {"setHeaders", setHeaders(headers)},
      {"setCookies", setCookies(cookies)},
      {"SetDownloadBehavior", cdp::ActionFunc([downloadPath](const base::Context& c) {
         return cdp::Execute(c,
                             cdp::browser::SetDownloadBehaviorParams{
                                 .behavior = "allow", .downloadPath = downloadPath, .eventsEnabled = false});
       })},
  };
  std::vector<cdp::Action> actions;
  actions.reserve(steps.size());
  for (const auto& [label, action] : steps) actions.push_back(observingAction(label, action, metrics_));

  metrics_->browser_instances_active.Inc();
  base::Defer restoreGauge([this] { metrics_->browser_instances_active.Dec(); });

  if (auto st = (*browser)->Run(actions); !st) return base::Fail(st.error());
  // The navigation on its own, so that its failure is told from the others.
  base::Error navigationAborted;
  if (auto st = (*browser)->Run({observingAction("Navigate", cdp::Navigate(url), metrics_)}); !st) {
    if (sctx.Done() || (*browser)->Fault() || !becameDownload(st.error())) return base::Fail(st.error());
    navigationAborted = st.error();
    span->AddEvent("navigation aborted, waiting for a download");
  }
  span->AddEvent("actions completed");

  DownloadWatch watch(downloads, csvMaxBytes_);
  const auto watchStart = base::Clock::now();
  for (;;) {
    if (sctx.Done()) return base::Fail(sctx.Err());
    auto found = watch.Poll();
    if (!found) return base::Fail(found.error());
    // An aborted navigation that started no download fails as it is.
    if (navigationAborted && !watch.SawEntries() && base::Clock::now() - watchStart >= kDownloadStartGrace) {
      return base::Fail(navigationAborted);
    }
    if (*found) {
      span->AddEvent("downloaded file located", {{"path", (*found)->path}});
      metrics_->browser_render_csv_duration.Observe(
          std::chrono::duration<double>(base::Clock::now() - start).count());
      return std::move(**found);
    }
    if (rctx.WaitFor(kPollInterval)) {
      if (const base::Error err = (*browser)->Fault())
        return base::Fail(base::Error::Wrap("failed to run browser", err));
      return base::Fail(sctx.Err());
    }
  }
}

}  // namespace pixtrand::service
