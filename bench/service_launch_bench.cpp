// Launch to first DevTools answer of a render's browser, started directly
// and through the program's sandbox, with the render's launch options and
// the same browser binary on both sides.
//
//   service_launch_bench [browser] [runs]
//
// Each run starts the browser with createAllocatorOptions (the namespaced
// side runs the pixtrand binary built beside this benchmark in place of
// /proc/self/exe), notes when the first DevTools message arrives from the
// browser and when the driver has attached to its page, and ends it. The
// two sides alternate; medians and their differences are printed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "cdp/allocator.h"
#include "cdp/context.h"
#include "service/launch_options.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace pixtrand;

struct Times {
  double first_answer_ms = 0;
  double attached_ms = 0;
};

double ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

bool launch(const std::string& browser, bool namespaced, Times* out) {
  config::BrowserConfig cfg;
  cfg.Path = browser;
  cfg.Namespaced = namespaced;
  cfg.TimeZone = config::UTC();
  cfg.MinWidth = 1000;
  cfg.MinHeight = 500;
  cfg.Flags = {"disable-component-update"};
  auto dir = base::TempDir::Make("pixtrand-render-");
  if (!dir) return false;
  auto opts = service::createAllocatorOptions(base::Context::Background(), dir->path(), cfg);
  if (!opts) return false;
  if (namespaced) opts->push_back(cdp::ExecPath(PIXTRAND_PROGRAM));

  const auto start = Clock::now();
  std::atomic<int64_t> first{0};
  auto [actx, end_alloc] = cdp::NewExecAllocator(base::Context::Background(), *opts);
  bool ok = true;
  {
    auto [ctx, end] = cdp::NewContext(
        actx, {cdp::WithBrowserOption(cdp::WithBrowserDebugf([&](fmt::string_view format, fmt::format_args) {
          if (first.load() == 0 && std::string_view(format.data(), format.size()).starts_with("<- ")) {
            int64_t none = 0;
            first.compare_exchange_strong(none, (Clock::now() - start).count());
          }
        }))});
    if (auto st = cdp::Run(ctx); !st) {
      std::fprintf(stderr, "%s launch failed: %s\n", namespaced ? "namespaced" : "direct",
                   st.error().Message().c_str());
      ok = false;
    }
    out->attached_ms = ms(start, Clock::now());
    end();
  }
  end_alloc();
  out->first_answer_ms = std::chrono::duration<double, std::milli>(Clock::duration(first.load())).count();
  return ok;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string browser = argc > 1 ? argv[1] : "/usr/bin/chromium";
  const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
  Times warm;
  if (!launch(browser, false, &warm) || !launch(browser, true, &warm)) return 1;  // warm-up, not counted
  std::vector<double> direct_first, direct_attached, ns_first, ns_attached;
  for (int i = 0; i < runs; ++i) {
    for (const bool namespaced : {i % 2 == 0, i % 2 != 0}) {
      Times t;
      if (!launch(browser, namespaced, &t)) return 1;
      (namespaced ? ns_first : direct_first).push_back(t.first_answer_ms);
      (namespaced ? ns_attached : direct_attached).push_back(t.attached_ms);
    }
  }
  const double df = median(direct_first), nf = median(ns_first);
  const double da = median(direct_attached), na = median(ns_attached);
  std::printf(
      "browser=%s runs=%d first_answer_ms direct=%.1f namespaced=%.1f added=%.1f | attached_ms direct=%.1f "
      "namespaced=%.1f added=%.1f\n",
      browser.c_str(), runs, df, nf, nf - df, da, na, na - da);
  return 0;
}
