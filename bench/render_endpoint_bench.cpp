// GET /render through the real server binary and the real browser:
//  1. admission: 20 concurrent renders of a page that keeps a core busy,
//     with rate-limit.max-limit=2, repeated; the latency of the 429 answers
//     while two renders start and run, and of GET /healthz (every 10 ms) and
//     GET /metrics (every 50 ms) meanwhile; beside each other, servers whose
//     browsers run at nice 0 and at the default nice, pinned to the same two
//     CPUs (see admission());
//  2. renders in a row of a small static page: the server's resident memory
//     and open descriptors after every 50.
// Usage: render_endpoint_bench [rounds=5] [renders=200]; PIXTRAND_TEST_BROWSER
// chooses the browser (default chromium). Prints its figures.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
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

std::unique_ptr<e2e::ServerProcess> startServer(std::vector<std::string> extra,
                                                std::vector<std::string> wrapper = {}) {
  std::vector<std::string> args = {"--browser.path=" + e2e::TestBrowserPath(),
                                   "--browser.flag=disable-component-update",
                                   "--browser.time-between-scrolls=10ms",
                                   "--browser.readiness.prior-wait=0s",
                                   "--server.auth-token=bench",
                                   "--log.level=warn"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto s = std::make_unique<e2e::ServerProcess>(args, std::map<std::string, std::optional<std::string>>{},
                                                 std::move(wrapper));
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

// One server's side of the admission figures.
struct Side {
  std::string name;
  std::unique_ptr<e2e::ServerProcess> server;
  std::vector<double> busy_ms, healthz_ms, metrics_ms;
  int ok = 0, busy = 0, other = 0;
};

// GET target on one connection every period until done; the latencies.
void sample(uint16_t port, const std::string& target, std::chrono::milliseconds period,
            const std::atomic<bool>& done, std::vector<double>& out) {
  e2e::RawConn conn(port, 120s);
  while (!done) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!conn.Get(target)) return;
    out.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    std::this_thread::sleep_until(t0 + period);
  }
}

// One round: kRequests renders at once; while they are answered, /healthz
// every 10 ms and /metrics every 50 ms.
void admissionRound(Side& side, const std::string& target) {
  constexpr int kRequests = 20;
  const auto port = static_cast<uint16_t>(side.server->port);
  std::barrier start(kRequests + 2);
  std::vector<double> lat(kRequests, -1);
  std::vector<int> status(kRequests, 0);
  std::atomic<int> left = kRequests;
  std::atomic<bool> done = false;
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kRequests; ++i) {
      clients.emplace_back([&, i] {
        e2e::RawConn conn(port, 120s);
        start.arrive_and_wait();
        const auto t0 = std::chrono::steady_clock::now();
        const auto reply = conn.Get(target, {{"X-Auth-Token", "bench"}});
        lat[i] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        status[i] = reply ? reply->result_int() : 0;
        if (--left == 0) done = true;
      });
    }
    clients.emplace_back([&] {
      start.arrive_and_wait();
      std::this_thread::sleep_for(20ms);  // the two renders are admitted by now
      sample(port, "/healthz", 10ms, done, side.healthz_ms);
    });
    start.arrive_and_wait();
    std::this_thread::sleep_for(20ms);
    sample(port, "/metrics", 50ms, done, side.metrics_ms);
  }
  for (int i = 0; i < kRequests; ++i) {
    if (status[i] == 200) {
      ++side.ok;
    } else if (status[i] == 429) {
      ++side.busy;
      side.busy_ms.push_back(lat[i]);
    } else {
      ++side.other;
    }
  }
}

// Servers with max-limit 2 whose browsers run at nice 0 and at the default
// nice, pinned to the same CPUs (PIN_CPUS, default "0,1": a 2-core
// machine; empty: not pinned), their rounds alternating. The page keeps a
// core busy for 3 s, so the two renders and their browsers' starts contend
// with the server for both cores.
void admission(const fixtures::FixtureServer& pages, int rounds) {
  const char* pin = std::getenv("PIN_CPUS");
  const std::string cpus = pin != nullptr ? pin : "0,1";
  std::vector<std::string> wrapper;
  if (!cpus.empty()) wrapper = {"/usr/bin/taskset", "-c", cpus};
  Side sides[] = {{.name = "browser.nice=0"}, {.name = "browser.nice=10 (default)"}};
  const char* nice[] = {"--browser.nice=0", "--browser.nice=10"};
  for (int i = 0; i < 2; ++i) {
    sides[i].server =
        startServer({"--rate-limit.min-limit=0", "--rate-limit.max-limit=2", nice[i]}, wrapper);
  }
  const std::string target =
      "/render?encoding=png&height=600&url=" + e2e::QueryEscape(pages.URL("/spin.html?ms=3000"));
  for (int round = 0; round < rounds; ++round) {
    for (Side& side : sides) admissionRound(side, target);
  }
  std::printf("admission: %d rounds of 20 concurrent renders of a page busy for 3 s, max-limit 2, CPUs %s\n",
              rounds, cpus.empty() ? "all" : cpus.c_str());
  for (const Side& side : sides) {
    std::printf("  %s: %d rendered, %d answered 429, %d other\n", side.name.c_str(), side.ok, side.busy,
                side.other);
    auto line = [](const char* what, const std::vector<double>& v) {
      std::printf("    %s: median %.2f ms, p99 %.2f ms, max %.2f ms (n=%zu)\n", what, percentile(v, 0.5),
                  percentile(v, 0.99), percentile(v, 1.0), v.size());
    };
    line("429 answers", side.busy_ms);
    line("GET /healthz meanwhile", side.healthz_ms);
    line("GET /metrics meanwhile", side.metrics_ms);
  }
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
