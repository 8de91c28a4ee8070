/*
 * Renders a URL by driving a browser through a fixed sequence of steps and handing the printer's
 * result back. A render copies the service configuration, applies its options, takes a standby
 * browser or starts a new one, installs the event handlers, and then runs the steps in one go. The
 * printer step stores its output in a local variable of Render, which is checked once the run has
 * ended. Cleanup relies on scope exit, so early returns undo what was set up before them.
 */
#include "service/browser_service.h"

#include <chrono>
#include <utility>

#include "base/defer.h"
#include "cdp/actions.h"
#include "cdp/executor.h"
#include "cdp/proto/emulation.h"
#include "cdp/proto/fetch.h"
#include "cdp/proto/network.h"
#include "service/content_element.h"
#include "service/dialogs.h"
#include "service/network_events.h"
#include "service/readiness.h"
#include "service/render_actions.h"
#include "service/render_browser.h"
#include "traces/tracer_lookup.h"

namespace pixtrand::service {

// Standby browsers need a positive count, browsers without namespaces and an admission object;
// otherwise standby_ stays null and every render starts its own browser. The initialiser of
// standby_ reads cfg_, processes_, metrics_, log_ and teardownLimit_, so these must be declared
// before it in the class.
BrowserService::BrowserService(std::shared_ptr<ProcessStatService> processes,
                               const config::BrowserConfig& cfg, BrowserServiceOptions opts)
    : cfg_(cfg.DeepClone()),
      processes_(std::move(processes)),
      metrics_(std::move(opts.metrics)),
      log_(opts.logger.With({{"service", "browser"}})),
      csvMaxBytes_(opts.csvMaxBytes),
      teardownLimit_(opts.teardownLimit),
      standby_(cfg_.Standby > 0 && !cfg_.Namespaced && opts.admission
                   ? std::make_unique<StandbyBrowsers>(
                         cfg_, std::move(opts.admission), processes_, metrics_, log_,
                         [&] {
                           // The caller's standby options are the starting point, but count and
                           // teardownLimit are overwritten: a configured Standby of 2 gives count
                           // 2 whatever opts.standby held.
                           StandbyBrowsers::Options o = opts.standby;
                           o.count = static_cast<int>(cfg_.Standby);
                           o.teardownLimit = teardownLimit_;
                           return o;
                         }(),
                         opts.life)
                   : nullptr) {
  if (cfg_.Standby > 0 && cfg_.Namespaced) {
    log_.Info("no standby browsers for namespaced browsers: each starts with its render's trace identifier");
  }
}

// Prefers a standby browser and falls back to a new one when none is available or adoption fails.
// The directory for a new browser is made only on the fallback path.
base::Result<std::unique_ptr<RenderBrowser>> BrowserService::browserFor(
    const base::Context& ctx, const config::BrowserConfig& cfg) const {
  if (standby_) {
    if (std::optional<StartedBrowser> started = standby_->Take(ctx)) {
      // Read before started is moved into Adopt, because both log lines below still need it.
      const auto pid = static_cast<int64_t>(started->session->Pid());
      auto adopted = RenderBrowser::Adopt(ctx, std::move(*started), cfg, teardownLimit_);
      if (adopted) {
        log_.Debug(ctx, "render takes a standby browser", {{"pid", pid}});
        return adopted;
      }
      // With the render's own context ended, a new browser would be of no use, so the adoption
      // error is returned instead of trying again.
      if (ctx.Done()) return base::Fail(adopted.error());
      log_.Warn(ctx, "failed to use a standby browser; starting one",
                {{"pid", pid}, {"err", adopted.error().Message()}});
    }
  }
  auto dir = renderDirectory();
  if (!dir) return base::Fail(dir.error());
  return RenderBrowser::Start(ctx, std::move(*dir), cfg, log_, teardownLimit_);
}

base::Result<Rendered> BrowserService::Render(const base::Context& ctx, const std::string& url,
                                              const Printer& printer,
                                              const std::vector<RenderingOption>& options,
                                              std::shared_ptr<ReservedMemory> reservation) const {
  auto [sctx, span] =
      traces::TracerFromContext(ctx, traces::kServiceTracerName)->Start(ctx, "BrowserService.Render");
  // Taken before the browser is obtained, so the observed duration includes waiting for it to
  // start.
  const auto start = base::Clock::now();
  if (url.empty()) return base::Fail("url must not be empty");

  // Options change this copy, never the service's configuration, so one render's settings do not
  // leak into the next.
  config::BrowserConfig cfg = cfg_.DeepClone();
  // Applied in the given order, each to the result of the one before: if two options set the same
  // field, the later one wins. A failing option ends the render before any browser is taken.
  for (const RenderingOption& option : options) {
    auto next = option(std::move(cfg));
    if (!next) return base::Fail(base::Error::Wrap("failed to apply rendering option", next.error()));
    cfg = std::move(*next);
  }
  span->AddEvent("options applied");

  auto browser = browserFor(sctx, cfg);
  if (!browser) return base::Fail(browser.error());
  // A reference obtained from the browser object, which is declared before the handlers and
  // cleanups below and so is destroyed after them.
  const base::Context& rctx = (*browser)->Scope();
  const RenderPage page = (*browser)->Page();
  span->AddEvent("browser allocated", {{"standby", (*browser)->Adopted()}});

  // In place before "fetch.Enable" runs: from then on every request of the
  // page waits until the handler continues it.
  const std::shared_ptr<NetworkEvents> network = handleNetworkEvents(rctx, page, metrics_);
  // Runs on every return from here on. Cleanups run in reverse order of declaration: dialog
  // answers stop first, then the network continuations, and the browser goes last.
  base::Defer stopContinuations([&network] { network->Stop(); });
  const std::shared_ptr<DialogAnswers> dialogs = answerDialogs(rctx, page, log_);
  base::Defer stopAnswers([&dialogs] { dialogs->Stop(); });

  // Filled by the printer.action step; still empty after a successful run means that the printer
  // delivered nothing.
  std::optional<Rendered> out;
  // The order matters: tracking comes first, and the page's scale, viewport, headers and cookies
  // are set before Navigate so that they apply to the first load. Scrolling and the waits follow
  // the body's appearance, and printing is last. Lambdas that capture locals by reference are fine
  // here because Run is called within this function.
  const std::vector<std::pair<const char*, cdp::Action>> steps = {
      {"trackProcess", trackBrowser(**browser, std::move(reservation))},
      {"network.Enable", enableNetwork()},
      {"fetch.Enable",
       cdp::ActionFunc([](const base::Context& c) { return cdp::Execute(c, cdp::fetch::EnableParams{}); })},
      {"SetPageScaleFactor", cdp::ActionFunc([scale = cfg.PageScaleFactor](const base::Context& c) {
         return cdp::Execute(c, cdp::emulation::SetPageScaleFactorParams{.pageScaleFactor = scale});
       })},
      {"EmulateViewport", cdp::EmulateViewport(cfg.MinWidth, cfg.MinHeight,
                                               cfg.Landscape ? cdp::EmulateLandscape : cdp::EmulatePortrait)},
      {"setHeaders", setHeaders(cfg.Headers)},
      {"setCookies", setCookies(cfg.Cookies)},
      // The readiness wait's query watch is in place before the page's
      // first document starts.
      {"Navigate", cdp::Tasks{watchQueries(cfg), cdp::Navigate(url)}},
      {"WaitReady(body)", cdp::WaitReady(std::string(kContentSelector), cdp::ByQuery)},
      {"scrollForElements",
       scrollForElements(cfg.TimeBetweenScrolls, cfg.MinHeight, printer.showsWholePage())},
      {"waitForDuration", waitForDuration(cfg.ReadinessPriorWait)},
      {"waitForReady", waitForReady(rctx, page, cfg)},
      {"printer.prepare", printer.prepare(page, cfg)},
      {"printer.action", cdp::ActionFunc([&printer, &cfg, &out](const base::Context& c) -> base::Status {
         auto printed = printer.action(c, cfg);
         if (!printed) return base::Fail(printed.error());
         out = std::move(*printed);
         return base::Ok();
       })},
  };
  std::vector<cdp::Action> actions;
  actions.reserve(steps.size());
  // Wraps each step with its label and the metrics, keeping the order.
  for (const auto& [label, action] : steps) actions.push_back(observingAction(label, action, metrics_));
  span->AddEvent("actions created");

  // Raised only around the run, so a browser still starting up is not counted; the deferred
  // decrement also covers a failed run.
  metrics_->browser_instances_active.Inc();
  base::Defer restoreGauge([this] { metrics_->browser_instances_active.Dec(); });

  if (auto st = (*browser)->Run(actions); !st) return base::Fail(st.error());
  span->AddEvent("actions completed");

  if (!out) {
    span->AddEvent("no data received from printer");
    return base::Fail("failed to render: no data received after browser quit");
  }
  // Reached only on success; failed renders leave no sample in this histogram.
  metrics_->browser_render_duration.Observe(
      std::chrono::duration<double>(base::Clock::now() - start).count());
  return std::move(*out);
}

// Ties the browser's process ID to the memory reservation and the browser's shared fault; the
// returned action takes effect when it runs as the first step.
cdp::Action BrowserService::trackBrowser(const RenderBrowser& browser,
                                         std::shared_ptr<ReservedMemory> reservation) const {
  return trackProcess(processes_, static_cast<int32_t>(browser.Session().Pid()),
                      {.fault = browser.SharedFault(), .reservation = std::move(reservation)});
}

std::shared_ptr<BrowserService> NewBrowserService(std::shared_ptr<ProcessStatService> processes,
                                                  const config::BrowserConfig& cfg) {
  return std::make_shared<BrowserService>(std::move(processes), cfg);
}

}  // namespace pixtrand::service
