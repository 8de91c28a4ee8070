// GET /render through the real server binary and the real browser:
//  1. admission: 20 concurrent renders of a slow page with
//     rate-limit.max-limit=2, repeated; the latency of the 429 answers while
//     two renders run, beside that of GET /healthz sent at the same moment
//     (the reference: what any answer of this server costs under that load);
//  2. renders in a row of a small static page: the server's resident memory
//     and open descriptors after every 50.
// Usage: render_endpoint_bench [rounds=5] [renders=200]; PIXTRAND_TEST_BROWSER
// chooses the browser (default chromium). Prints its figures.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture_server.h"
#include "process.h"

using namespace std::chrono_literals;
using namespace pixtrand;

namespace {

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

std::unique_ptr<e2e::ServerProcess> startServer(std::vector<std::string> extra) {
  std::vector<std::string> args = {"--browser.path=" + e2e::TestBrowserPath(),
                                   "--browser.flag=disable-component-update",
                                   "--browser.time-between-scrolls=10ms",
                                   "--browser.readiness.prior-wait=0s",
                                   "--server.auth-token=bench",
                                   "--log.level=warn"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto s = std::make_unique<e2e::ServerProcess>(args);
  // At level warn the server logs nothing at start (and nothing fills the
  // pipe of its output while it renders): ready once it answers.
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    e2e::RawConn conn(static_cast<uint16_t>(s->port), 1s);
    up = conn.Connected() && conn.Get("/healthz").has_value();
    if (!up) std::this_thread::sleep_for(100ms);
  }
  if (!up) {
    s->proc->Signal(SIGTERM);
    const auto status = s->proc->Wait(5s);
    std::fprintf(stderr, "server did not start (exit %d):\n%s\n", status.value_or(-1),
                 s->proc->Output().c_str());
    std::exit(1);
  }
  return s;
}

void admission(const fixtures::FixtureServer& pages, int rounds) {
  auto server = startServer({"--rate-limit.min-limit=0", "--rate-limit.max-limit=2"});
  constexpr int kRequests = 20;
  const std::string target =
      "/render?encoding=png&height=600&url=" + e2e::QueryEscape(pages.URL("/busy.html?ms=3000"));
  std::vector<double> busy_ms, healthz_ms;
  int ok = 0, busy = 0, other = 0;
  for (int round = 0; round < rounds; ++round) {
    std::barrier start(kRequests + 1);
    std::vector<double> lat(kRequests, -1);
    std::vector<int> status(kRequests, 0);
    double healthz = -1;
    {
      std::vector<std::jthread> clients;
      for (int i = 0; i < kRequests; ++i) {
        clients.emplace_back([&, i] {
          e2e::RawConn conn(static_cast<uint16_t>(server->port), 120s);
          start.arrive_and_wait();
          const auto t0 = std::chrono::steady_clock::now();
          const auto reply = conn.Get(target, {{"X-Auth-Token", "bench"}});
          lat[i] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
          status[i] = reply ? reply->result_int() : 0;
        });
      }
      clients.emplace_back([&] {
        e2e::RawConn conn(static_cast<uint16_t>(server->port), 120s);
        start.arrive_and_wait();
        std::this_thread::sleep_for(20ms);  // the two renders are admitted by now
        const auto t0 = std::chrono::steady_clock::now();
        (void)conn.Get("/healthz");
        healthz = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      });
    }
    for (int i = 0; i < kRequests; ++i) {
      if (status[i] == 200) {
        ++ok;
      } else if (status[i] == 429) {
        ++busy;
        busy_ms.push_back(lat[i]);
      } else {
        ++other;
      }
    }
    healthz_ms.push_back(healthz);
  }
  std::printf(
      "admission: %d rounds of %d concurrent renders with max-limit 2: %d rendered, %d answered 429, %d "
      "other\n",
      rounds, kRequests, ok, busy, other);
  std::printf("  429 latency: median %.2f ms, p99 %.2f ms, max %.2f ms (n=%zu)\n", percentile(busy_ms, 0.5),
              percentile(busy_ms, 0.99), percentile(busy_ms, 1.0), busy_ms.size());
  std::printf(
      "  GET /healthz at the same moment: median %.2f ms, max %.2f ms; ratio of the 429 p99 to it %.2f\n",
      percentile(healthz_ms, 0.5), percentile(healthz_ms, 1.0),
      percentile(busy_ms, 0.99) / percentile(healthz_ms, 0.5));
}

void inARow(const fixtures::FixtureServer& pages, int renders) {
  auto server = startServer({});
  const std::string target =
      "/render?encoding=png&height=600&url=" + e2e::QueryEscape(pages.URL("/static.html"));
  std::printf("renders in a row (static page, PNG): after N renders, server RSS and open descriptors\n");
  std::printf("  N=0: RSS %ld KiB, %d descriptors\n", rssKiB(server->proc->pid()), server->Descriptors());
  int failed = 0;
  std::vector<double> ms;
  for (int n = 1; n <= renders; ++n) {
    e2e::RawConn conn(static_cast<uint16_t>(server->port), 120s);
    const auto t0 = std::chrono::steady_clock::now();
    const auto reply = conn.Get(target, {{"X-Auth-Token", "bench"}});
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!reply || reply->result_int() != 200) ++failed;
    conn.Close();
    if (n % 50 == 0) {
      // Let the connection's close reach the server before counting.
      std::this_thread::sleep_for(200ms);
      std::printf("  N=%d: RSS %ld KiB, %d descriptors\n", n, rssKiB(server->proc->pid()),
                  server->Descriptors());
    }
  }
  std::printf("  %d failed; render latency median %.0f ms\n", failed, percentile(ms, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int renders = argc > 2 ? std::atoi(argv[2]) : 200;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured
  fixtures::FixtureServer pages;
  std::printf("browser: %s\n", e2e::TestBrowserPath().c_str());
  admission(pages, rounds);
  inARow(pages, renders);
}
