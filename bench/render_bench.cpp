// Whole renders through BrowserService::Render.
//
//   render_bench [browser] [runs]
//
// against the browser's own command line (`<browser> --headless
// --screenshot`) of the same page, with the same browser binary on both
// sides. Two pages, served on 127.0.0.1 by the fixture server:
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
//
//   render_bench dialog [browser] [runs]
//
// a page that opens an alert while it is read beside the same page without
// it (dialog.html, kind=alert and kind=none), PNG renders with the query
// wait off and no prior wait, alternating, runs times each after one
// warm-up of each: the medians, their ratio (with the alert / without) and
// whether each capture showed the page's final state (green, after the
// dialog was answered).
//
//   render_bench standby [browser] [runs]
//
// the dashboard stand-in whose four queries (requests) end 0.7 s after the
// load event, PNG 1000x500, readiness defaults, no prior wait: a service
// with one standby browser, the same service without, and the command
// line, alternating, runs times each after one warm-up of each (the
// standby browser is ready before each of its renders, as it is when
// renders come no faster than a browser starts). The medians, the ratios
// of standby on to the command line and to standby off, and whether each
// capture showed the final state. With AT_DEFAULTS=1, the service's prior
// wait (1 s) and browser nice value (10) as the server's defaults set them.
//
//   render_bench readiness [browser] [rounds]
//
// renders at the service's defaults (readiness included: prior wait 1 s,
// first-query give-up 3 s) as PNG 1000x500, full-height PNG and PDF, of a
// dashboard stand-in 1500 px tall whose four queries end 0.7 s after the
// load event, and of the static page (no dashboard globals). One line per
// render: the row, the wall-clock time, whether the capture shows the
// final state (the dashboard's panels green at the top, and for the full
// height at the bottom too; the static background), and the time of its
// scrolling and of its readiness waits (the full-height pass's included).
// bench/render_bench.sh alternates rounds of two builds and prints the
// medians side by side.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/temp_dir.h"
#include "fixture_server.h"
#include "image.h"
#include "metrics/catalogue.h"
#include "service/browser_service.h"
#include "service/pdf_printer.h"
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

// A render of url with printer; check tells whether its bytes show the
// final state.
template <class Check>
Run renderWith(const service::BrowserService& svc, const std::string& url, const service::Printer& printer,
               Check check) {
  auto scope = base::WithTimeout(base::Context::Background(), 60s);
  const auto start = Clock::now();
  auto out = svc.Render(scope.ctx, url, printer);
  Run r{.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count()};
  scope.cancel();
  if (!out) {
    std::fprintf(stderr, "render failed: %s\n", out.error().Message().c_str());
    return {};
  }
  r.final = check(out->data);
  return r;
}

Run renderRun(const service::BrowserService& svc, const std::string& url, fixtures::RGB want) {
  auto printer = service::NewPNGPrinter();
  return renderWith(svc, url, **printer, [want](const std::string& png) { return showsFinal(png, want); });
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

// One side of a comparison over all its runs.
struct Tally {
  double median_ms = -1;  // of the runs that were timed
  int finals = 0;         // captures that showed the final state
};

// Runs every side once in turn, runs rounds over (before each round, when
// given), so that each side meets the machine's load alike.
std::vector<Tally> inTurn(int runs, const std::vector<std::function<Run()>>& sides,
                          const std::function<void()>& before = nullptr) {
  std::vector<std::vector<double>> ms(sides.size());
  std::vector<Tally> out(sides.size());
  for (int i = 0; i < runs; ++i) {
    if (before) before();
    for (size_t k = 0; k < sides.size(); ++k) {
      const Run r = sides[k]();
      if (r.ms >= 0) ms[k].push_back(r.ms);
      out[k].finals += r.final;
    }
  }
  for (size_t k = 0; k < sides.size(); ++k) out[k].median_ms = median(ms[k]);
  return out;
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

// Whether the PDF's first page shows want a quarter of the way in from its
// top left corner (rasterised by pdftoppm).
bool pdfShowsFinal(const std::string& pdf, fixtures::RGB want) {
  auto dir = base::TempDir::Make("pixtrand-bench-");
  if (!dir) return false;
  const std::string path = dir->path() + "/out.pdf";
  std::ofstream(path, std::ios::binary) << pdf;
  std::string ppm;
  FILE* p = ::popen(("pdftoppm -r 20 -f 1 -l 1 " + path).c_str(), "r");
  if (p == nullptr) return false;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) ppm.append(buf, n);
  ::pclose(p);
  auto img = fixtures::Image::DecodePPM(ppm);
  return img && img->Width() > 0 && img->Near(img->Width() / 4, img->Height() / 4, want);
}

// The total time, in ms, that the actions with these labels have taken so
// far.
double actionsMs(metrics::ProgramMetrics& m, std::initializer_list<const char*> labels) {
  double sum = 0;
  for (const char* label : labels) {
    sum += 1000 * m.browser_action_duration.WithLabelValues({label}).Collect().histogram.sample_sum;
  }
  return sum;
}

// Renders at the service's defaults, one line per render (see the top).
void readinessRows(const std::string& browser, int rounds) {
  fixtures::FixtureServer server;
  config::BrowserConfig cfg = serviceConfig(browser);
  cfg.ReadinessPriorWait = 1s;
  const auto m = metrics::NewProgramMetrics();
  const service::BrowserService svc(nullptr, cfg, {.metrics = m});
  auto png = service::NewPNGPrinter();
  auto full = service::NewPNGPrinter({service::WithFullHeight(true)});
  auto pdf = service::NewPDFPrinter();
  struct Target {
    const char* name;
    std::string target;
    fixtures::RGB final;
  };
  const Target targets[] = {
      {"dashboard", "/dashboard.html?net=0&queries_ms=700&height=1500", {0, 160, 80}},
      {"static", "/static.html", {30, 60, 90}},
  };
  for (int round = 0; round < rounds; ++round) {
    for (const Target& page : targets) {
      const std::string url = server.URL(page.target);
      const fixtures::RGB want = page.final;
      // Each render, with the time of its scrolling and of its readiness
      // waits (the full-height pass included).
      auto timed = [&](const char* output, auto render) {
        const double scroll0 = actionsMs(*m, {"scrollForElements"});
        const double ready0 = actionsMs(*m, {"waitForReady", "printer.prepare"});
        const Run r = render();
        std::printf("browser=%s row=%s/%s ms=%.0f final=%d scroll_ms=%.0f ready_ms=%.0f\n", browser.c_str(),
                    page.name, output, r.ms, r.final ? 1 : 0, actionsMs(*m, {"scrollForElements"}) - scroll0,
                    actionsMs(*m, {"waitForReady", "printer.prepare"}) - ready0);
        std::fflush(stdout);
      };
      timed("png", [&] {
        return renderWith(svc, url, **png, [want](const std::string& b) { return showsFinal(b, want); });
      });
      timed("png-full", [&] {
        return renderWith(svc, url, **full, [want](const std::string& b) {
          auto img = fixtures::Image::DecodePNG(b);
          return img && img->Width() > 0 && img->Near(img->Width() / 4, 5, want) &&
                 img->Near(img->Width() * 3 / 4, img->Height() - 5, want);
        });
      });
      timed("pdf", [&] {
        return renderWith(svc, url, **pdf, [want](const std::string& b) { return pdfShowsFinal(b, want); });
      });
    }
  }
}

// The comparison with the browser's command line (see the top).
void commandLineComparison(const std::string& browser, int runs) {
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
    renderRun(service::BrowserService(nullptr, cfg, {.metrics = metrics::NewProgramMetrics()}), url,
              page.final);
    commandLineRun(browser, url, page.final);

    auto m = metrics::NewProgramMetrics();
    const service::BrowserService svc(nullptr, cfg, {.metrics = m});
    const auto t = inTurn(runs, {[&] { return renderRun(svc, url, page.final); },
                                 [&] { return commandLineRun(browser, url, page.final); }});
    const double r = t[0].median_ms, l = t[1].median_ms;
    std::printf(
        "browser=%s page=%s runs=%d render_median_ms=%.0f command_line_median_ms=%.0f ratio=%.2f "
        "render_final=%d/%d command_line_final=%d/%d\n",
        browser.c_str(), page.name, runs, r, l, r / l, t[0].finals, runs, t[1].finals, runs);
    std::printf("  actions (mean ms):");
    for (const auto& [label, ms] : actionMeans(*m)) std::printf(" %s=%.0f", label.c_str(), ms);
    std::printf("\n");
    std::fflush(stdout);
  }
}

// The alert beside the same page without it (see the top).
void dialogComparison(const std::string& browser, int runs) {
  fixtures::FixtureServer server;
  config::BrowserConfig cfg = serviceConfig(browser);
  cfg.ReadinessDisableQueryWait = true;
  const fixtures::RGB green{0, 160, 80};
  const std::string alert = server.URL("/dialog.html?kind=alert"),
                    none = server.URL("/dialog.html?kind=none");
  const service::BrowserService svc(nullptr, cfg, {.metrics = metrics::NewProgramMetrics()});
  renderRun(svc, alert, green);
  renderRun(svc, none, green);
  const auto t = inTurn(
      runs, {[&] { return renderRun(svc, alert, green); }, [&] { return renderRun(svc, none, green); }});
  const double w = t[0].median_ms, wo = t[1].median_ms;
  std::printf(
      "browser=%s page=dialog runs=%d alert_median_ms=%.0f without_median_ms=%.0f ratio=%.3f "
      "alert_final=%d/%d without_final=%d/%d\n",
      browser.c_str(), runs, w, wo, w / wo, t[0].finals, runs, t[1].finals, runs);
  std::fflush(stdout);
}

// Lets every standby browser start: the bench measures renders, not the
// limiter.
class everyBrowser final : public service::BrowserAdmission {
 public:
  Grant AdmitBrowser(const base::Context&) override {
    return {.accepted = true, .reason = {}, .reservation = {}};
  }
};

// Standby on, standby off and the command line (see the top).
void standbyComparison(const std::string& browser, int runs) {
  fixtures::FixtureServer server;
  config::BrowserConfig cfg = serviceConfig(browser);
  cfg.Standby = 1;
  // AT_DEFAULTS=1: the prior wait (1 s) and the browsers' nice value (10) of
  // the server's defaults instead of none.
  const char* atDefaults = std::getenv("AT_DEFAULTS");
  if (atDefaults != nullptr && std::string_view(atDefaults) == "1") {
    cfg.ReadinessPriorWait = 1s;
    cfg.Nice = 10;
  }
  const fixtures::RGB green{0, 160, 80};
  const std::string url = server.URL("/dashboard.html?queries_ms=700");
  const service::BrowserService on(
      nullptr, cfg, {.metrics = metrics::NewProgramMetrics(), .admission = std::make_shared<everyBrowser>()});
  const service::BrowserService off(nullptr, cfg, {.metrics = metrics::NewProgramMetrics()});
  auto ready = [&on] {
    const auto deadline = Clock::now() + 30s;
    while (on.StandbyReady() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  };
  ready();
  renderRun(on, url, green);
  renderRun(off, url, green);
  commandLineRun(browser, url, green);
  const auto t =
      inTurn(runs,
             {[&] { return renderRun(on, url, green); }, [&] { return renderRun(off, url, green); },
              [&] { return commandLineRun(browser, url, green); }},
             ready);
  const double a = t[0].median_ms, b = t[1].median_ms, c = t[2].median_ms;
  std::printf(
      "browser=%s page=dashboard runs=%d standby_on_median_ms=%.0f standby_off_median_ms=%.0f "
      "command_line_median_ms=%.0f on/command_line=%.2f on/off=%.2f final=%d/%d,%d/%d,%d/%d\n",
      browser.c_str(), runs, a, b, c, a / c, a / b, t[0].finals, runs, t[1].finals, runs, t[2].finals, runs);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const bool readiness = argc > 1 && std::string_view(argv[1]) == "readiness";
  const bool dialog = argc > 1 && std::string_view(argv[1]) == "dialog";
  const bool standby = argc > 1 && std::string_view(argv[1]) == "standby";
  const int first = readiness || dialog || standby ? 2 : 1;
  const std::string browser = argc > first ? argv[first] : "/usr/bin/chromium";
  const int runs = argc > first + 1 ? std::atoi(argv[first + 1]) : 7;
  // Warnings and errors only, on standard error: the figures go to standard
  // output.
  base::log::SetDefault(base::log::Logger(std::make_shared<base::log::TextHandler>(
      std::make_shared<base::log::Sink>([](std::string_view line) {
        std::fprintf(stderr, "%.*s", static_cast<int>(line.size()), line.data());
      }),
      base::log::Level::kWarn)));
  if (readiness) {
    readinessRows(browser, runs);
  } else if (dialog) {
    dialogComparison(browser, runs);
  } else if (standby) {
    standbyComparison(browser, runs);
  } else {
    commandLineComparison(browser, runs);
  }
  return 0;
}
