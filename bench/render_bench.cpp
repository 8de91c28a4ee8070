// Whole renders through BrowserService::Render against the browser's own
// command line (`<browser> --headless --screenshot`) of the same page, with
// the same browser binary on both sides.
//
//   render_bench [browser] [runs]
//
// Two pages, served on 127.0.0.1 by the fixture server:
//   static     a page that never changes; the render runs with the query
//              wait off, no prior wait, the network and document checks on;
//   dashboard  the dashboard stand-in whose four queries end 0.9 s after
//              the load event; the render runs with the service's readiness
//              defaults and no prior wait.
// For each page the two sides alternate, runs times each after one warm-up
// of each; the medians of the wall-clock times and their ratio are printed,
// with whether each side captured the page's final state (the centre pixel:
// the static background, the dashboard's green panels), and the median time
// of each of the render's actions (browser_action_duration) so the next
// optimisation can be chosen by data.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/temp_dir.h"
#include "fixture_server.h"
#include "image.h"
#include "metrics/catalogue.h"
#include "service/browser_service.h"
#include "service/png_printer.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace pixtrand;
using namespace std::chrono_literals;

constexpr const char* kLabels[] = {
    "trackProcess",    "network.Enable", "fetch.Enable",    "SetPageScaleFactor", "EmulateViewport",
    "setHeaders",      "setCookies",     "Navigate",        "WaitReady(body)",    "scrollForElements",
    "waitForDuration", "waitForReady",   "printer.prepare", "printer.action"};

struct Page {
  const char* name;
  std::string target;
  fixtures::RGB final;  // the centre pixel once the page is done
  void (*configure)(config::BrowserConfig&);
};

struct Run {
  double ms = -1;
  bool final = false;  // the capture shows the final state
};

bool showsFinal(const std::string& png, fixtures::RGB want) {
  auto img = fixtures::Image::DecodePNG(png);
  return img && img->Width() > 0 && img->Near(img->Width() / 2, img->Height() / 2, want);
}

config::BrowserConfig serviceConfig(const std::string& browser) {
  // The service's defaults, with the browser given.
  config::BrowserConfig cfg;
  cfg.Path = browser;
  cfg.Flags = {"disable-component-update"};
  cfg.TimeZone = config::UTC();
  cfg.TimeBetweenScrolls = 50ms;
  cfg.ReadinessTimeout = 30s;
  cfg.ReadinessIterationInterval = 100ms;
  cfg.ReadinessPriorWait = 0s;
  cfg.ReadinessFirstQueryTimeout = 3s;
  cfg.MinWidth = 1000;
  cfg.MinHeight = 500;
  cfg.MaxWidth = 3000;
  cfg.MaxHeight = 3000;
  cfg.PageScaleFactor = 1;
  cfg.Landscape = true;
  return cfg;
}

Run renderRun(const service::BrowserService& svc, const std::string& url, fixtures::RGB want) {
  auto printer = service::NewPNGPrinter();
  auto scope = base::WithTimeout(base::Context::Background(), 60s);
  const auto start = Clock::now();
  auto out = svc.Render(scope.ctx, url, **printer);
  Run r{.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count()};
  scope.cancel();
  if (!out) {
    std::fprintf(stderr, "render failed: %s\n", out.error().Message().c_str());
    return {};
  }
  r.final = showsFinal(out->data, want);
  return r;
}

// The command line with the switches the render's launch also gives, and
// the render's viewport as its window.
Run commandLineRun(const std::string& browser, const std::string& url, fixtures::RGB want) {
  auto dir = base::TempDir::Make("pixtrand-bench-");
  if (!dir) return {};
  std::vector<std::string> args = {browser,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--hide-scrollbars",
                                   "--window-size=1000,500",
                                   "--user-data-dir=" + dir->path(),
                                   "--screenshot=" + dir->path() + "/shot.png",
                                   url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("TMPDIR=", 0) != 0) envs.emplace_back(*e);
  }
  envs.push_back("TMPDIR=" + dir->path());
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return {};
  int status = 0;
  ::waitpid(pid, &status, 0);
  Run r{.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count()};
  std::ifstream in(dir->path() + "/shot.png", std::ios::binary);
  std::stringstream png;
  png << in.rdbuf();
  r.final = showsFinal(png.str(), want);
  return r;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The mean time of each action over the runs so far, from the histogram.
std::map<std::string, double> actionMeans(metrics::ProgramMetrics& m) {
  std::map<std::string, double> out;
  for (const char* label : kLabels) {
    const auto h = m.browser_action_duration.WithLabelValues({label}).Collect().histogram;
    out[label] = h.sample_count > 0 ? 1000 * h.sample_sum / static_cast<double>(h.sample_count) : 0;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string browser = argc > 1 ? argv[1] : "/usr/bin/chromium";
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  // Warnings and errors only, on standard error: the figures go to standard
  // output.
  base::log::SetDefault(base::log::Logger(std::make_shared<base::log::TextHandler>(
      std::make_shared<base::log::Sink>([](std::string_view line) {
        std::fprintf(stderr, "%.*s", static_cast<int>(line.size()), line.data());
      }),
      base::log::Level::kWarn)));
  fixtures::FixtureServer server;
  const Page pages[] = {
      {.name = "static",
       .target = "/static.html",
       .final = {30, 60, 90},
       .configure = [](config::BrowserConfig& c) { c.ReadinessDisableQueryWait = true; }},
      {.name = "dashboard",
       .target = "/dashboard.html?net=0&queries_ms=900",
       .final = {0, 160, 80},
       .configure = [](config::BrowserConfig&) {}},
  };
  for (const Page& page : pages) {
    config::BrowserConfig cfg = serviceConfig(browser);
    page.configure(cfg);
    const std::string url = server.URL(page.target);
    // One warm-up of each side, not counted (page cache); its actions are
    // not counted either.
    renderRun(service::BrowserService(nullptr, cfg, metrics::NewProgramMetrics()), url, page.final);
    commandLineRun(browser, url, page.final);

    auto m = metrics::NewProgramMetrics();
    const service::BrowserService svc(nullptr, cfg, m);
    std::vector<double> render, line;
    int renderFinal = 0, lineFinal = 0;
    for (int i = 0; i < runs; ++i) {
      const Run a = renderRun(svc, url, page.final);
      const Run b = commandLineRun(browser, url, page.final);
      if (a.ms >= 0) render.push_back(a.ms);
      if (b.ms >= 0) line.push_back(b.ms);
      renderFinal += a.final;
      lineFinal += b.final;
    }
    const double r = median(render), l = median(line);
    std::printf(
        "browser=%s page=%s runs=%d render_median_ms=%.0f command_line_median_ms=%.0f ratio=%.2f "
        "render_final=%d/%d command_line_final=%d/%d\n",
        browser.c_str(), page.name, runs, r, l, r / l, renderFinal, runs, lineFinal, runs);
    std::printf("  actions (mean ms):");
    for (const auto& [label, ms] : actionMeans(*m)) std::printf(" %s=%.0f", label.c_str(), ms);
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}
