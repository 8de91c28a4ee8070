// GET /render/csv through the real server binary and the real browser,
// beside GET /render of a PNG of a small static page on the same server (the
// reference: a browser start, a page load and a short capture). Each round
// sends one export and one render, alternating which goes first; the
// export's page downloads a 64-byte CSV file in its load handler
// (csv.html?at=load), so what separates the two medians is the capture's
// own cost: the download, the settling of the file and the polls.
// Usage: csv_endpoint_bench [rounds=15]; PIXTRAND_TEST_BROWSER chooses the
// browser (default chromium). Prints its figures.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fixture_server.h"
#include "process.h"

using namespace std::chrono_literals;
using namespace pixtrand;

namespace {

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The milliseconds from connecting to the whole reply; -1 for anything
// but 200 with the expected content type.
double timed(uint16_t port, const std::string& target, const std::string& type) {
  const auto t0 = std::chrono::steady_clock::now();
  e2e::RawConn conn(port, 120s);
  const auto reply = conn.Get(target, {{"X-Auth-Token", "bench"}});
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - t0;
  if (!reply || reply->result_int() != 200 || api::testing::HeaderOf(*reply, "Content-Type") != type)
    return -1;
  return took.count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const fixtures::FixtureServer pages;
  e2e::ServerProcess server({"--browser.path=" + e2e::TestBrowserPath(),
                             "--browser.flag=disable-component-update", "--browser.time-between-scrolls=10ms",
                             "--browser.readiness.prior-wait=0s", "--server.auth-token=bench"});
  if (!server.Started()) {
    std::fprintf(stderr, "server did not start:\n%s\n", server.proc->Output().c_str());
    return 1;
  }
  const auto port = static_cast<uint16_t>(server.port);
  const std::string exportTarget = "/render/csv?url=" + e2e::QueryEscape(pages.URL("/csv.html?at=load"));
  const std::string renderTarget =
      "/render?encoding=png&height=600&url=" + e2e::QueryEscape(pages.URL("/static.html"));
  // One of each to warm the caches.
  (void)timed(port, exportTarget, "text/csv");
  (void)timed(port, renderTarget, "image/png");
  std::vector<double> exports, renders;
  int failed = 0;
  for (int i = 0; i < rounds; ++i) {
    double e = 0, r = 0;
    if (i % 2 == 0) {
      e = timed(port, exportTarget, "text/csv");
      r = timed(port, renderTarget, "image/png");
    } else {
      r = timed(port, renderTarget, "image/png");
      e = timed(port, exportTarget, "text/csv");
    }
    (void)server.proc->Output();  // keeps the log's pipe from filling up
    if (e < 0 || r < 0) {
      ++failed;
      continue;
    }
    exports.push_back(e);
    renders.push_back(r);
    std::printf("round %d: export %.0f ms, render %.0f ms\n", i + 1, e, r);
    std::fflush(stdout);
  }
  const double me = median(exports), mr = median(renders);
  std::printf("browser %s, %d rounds (%d failed)\n", e2e::TestBrowserPath().c_str(), rounds, failed);
  std::printf("GET /render/csv median %.0f ms; GET /render (PNG, static page) median %.0f ms; ratio %.2f\n",
              me, mr, mr > 0 ? me / mr : -1);
  server.proc->Signal(SIGTERM);
  (void)server.proc->Wait(10s);
  return failed == 0 ? 0 : 1;
}
