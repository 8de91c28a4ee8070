// Helpers of the server benchmarks: a reply writer that discards, a server
// of their own process on 127.0.0.1 serving a handler, one wrk run
// with the CPU time this process spent per request, medians, log lines to
// /dev/null and integer flags. Header-only; used from the benchmark's main
// thread.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/handler.h"
#include "api/http/response_writer.h"
#include "api/http/status.h"
#include "api/server/server.h"
#include "base/context.h"
#include "base/log.h"

namespace pixtrand::bench {

// Log lines go where a server's standard output would, but cost only the
// formatting and one write(2) each.
inline void installDevNullLogger(base::log::Level level) {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto sink = std::make_shared<base::log::Sink>([](std::string_view line) {
    if (::write(fd, line.data(), line.size()) < 0) std::abort();
  });
  base::log::SetDefault(base::log::Logger(
      std::make_shared<base::log::TraceHandler>(std::make_shared<base::log::TextHandler>(sink, level))));
}

// A reply writer that keeps only what a server's writer must keep.
class discardWriter final : public api::ResponseWriter {
 public:
  api::Header& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  base::Result<std::size_t> Write(std::string_view data) override {
    if (status_ == 0) status_ = api::kStatusOK;
    bytes_ += data.size();
    return data.size();
  }
  int status() const { return status_; }

 private:
  api::Header header_;
  int status_ = 0;
  std::size_t bytes_ = 0;
};

struct runningServer {
  explicit runningServer(api::Handler h) : run(base::WithCancel(base::Context())) {
    api::ServerOptions opts;
    opts.addr = "127.0.0.1:0";
    auto s = api::Server::Listen(run.ctx, std::move(h), opts);
    if (!s) {
      std::fprintf(stderr, "listen: %s\n", s.error().Message().c_str());
      std::exit(1);
    }
    server = std::move(*s);
    port = server->LocalEndpoint().port();
    thread = std::jthread([this] { (void)server->Serve(); });
  }
  ~runningServer() {
    server->Close();
    thread.join();
    run.cancel();
  }
  base::CancelScope run;
  std::unique_ptr<api::Server> server;
  int port = 0;
  std::jthread thread;
};

// One wrk run against a server of this process: requests per second, and
// the CPU time this process spent per request meanwhile (only the server
// under test is busy then). The CPU figure depends far less than the rate on
// what else the machine runs; for a CPU-bound server the capacity ratio of
// two servers is the inverse ratio of their CPU time per request.
struct wrkResult {
  double rps = -1;
  double cpu_us_per_request = -1;
};

inline double processCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline wrkResult wrk(int port, int seconds, int connections) {
  const std::string cmd = "wrk -t1 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
                          "s http://127.0.0.1:" + std::to_string(port) + "/healthz 2>&1";
  const double cpu0 = processCPUSeconds();
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  const double cpu = processCPUSeconds() - cpu0;
  if (status != 0) return {};
  if (out.find("Non-2xx") != std::string::npos || out.find("Socket errors") != std::string::npos) return {};
  const auto rate = out.find("Requests/sec:");
  const auto total = out.find(" requests in ");
  if (rate == std::string::npos || total == std::string::npos) return {};
  const auto line = out.rfind('\n', total);
  const double requests = std::strtod(out.c_str() + (line == std::string::npos ? 0 : line + 1), nullptr);
  wrkResult r;
  r.rps = std::strtod(out.c_str() + rate + std::strlen("Requests/sec:"), nullptr);
  if (requests > 0) r.cpu_us_per_request = cpu * 1e6 / requests;
  return r;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Medians of interleaved wrk runs of two set-ups, A and B.
struct comparison {
  bool ok = false;
  double a_rps = 0, b_rps = 0, a_cpu = 0, b_cpu = 0;  // medians; CPU in us per request
};

// rounds of one run of each set-up (run(false) is A, run(true) is B; it
// switches the server and runs wrk), alternating which goes first so that
// drift favours neither; prints one line per round under a header naming
// the two set-ups. Round 0, a run of each set-up first, is printed but not
// counted: a fresh server answers its first seconds of load faster than it
// does once its threads have grown to the load (20 % in our runs), which
// would favour whichever set-up ran first.
inline comparison interleave(int rounds, const char* a, const char* b,
                             const std::function<wrkResult(bool)>& run) {
  std::vector<double> a_rps, b_rps, a_cpu, b_cpu;
  std::printf("round %s_rps %s_rps ratio %s_cpu_us/req %s_cpu_us/req\n", a, b, a, b);
  {
    const wrkResult x = run(false), y = run(true);
    std::printf("0 %.0f %.0f %.3f %.1f %.1f (warm-up, not counted)\n", x.rps, y.rps, y.rps / x.rps,
                x.cpu_us_per_request, y.cpu_us_per_request);
  }
  for (int r = 1; r <= rounds; ++r) {
    wrkResult x, y;
    if (r % 2 == 1) {
      x = run(false);
      y = run(true);
    } else {
      y = run(true);
      x = run(false);
    }
    if (x.rps <= 0 || y.rps <= 0) {
      std::printf("wrk failed\n");
      return {};
    }
    a_rps.push_back(x.rps);
    b_rps.push_back(y.rps);
    a_cpu.push_back(x.cpu_us_per_request);
    b_cpu.push_back(y.cpu_us_per_request);
    std::printf("%d %.0f %.0f %.3f %.1f %.1f\n", r, x.rps, y.rps, y.rps / x.rps, x.cpu_us_per_request,
                y.cpu_us_per_request);
  }
  return {true, median(a_rps), median(b_rps), median(a_cpu), median(b_cpu)};
}

// Removes --name=VALUE from the arguments and returns VALUE (or fallback).
inline std::string stringFlag(int& argc, char** argv, const char* name, std::string fallback = "") {
  const std::string prefix = std::string("--") + name + "=";
  std::string value = std::move(fallback);
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      value = argv[i] + prefix.size();
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  return value;
}

inline int intFlag(int& argc, char** argv, const char* name, int fallback) {
  const std::string v = stringFlag(argc, argv, name);
  return v.empty() ? fallback : std::atoi(v.c_str());
}

}  // namespace pixtrand::bench
