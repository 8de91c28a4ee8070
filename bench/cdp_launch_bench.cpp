// Browser launch to loaded page: the driver against the command line.
//
//   cdp_launch_bench [browser] [runs]
//
// Driver: NewExecAllocator + NewContext, the first Run with Navigate to a
// static page served on 127.0.0.1, then both end operations (the browser
// has exited and its profile is gone when they return).
// Command line: `<browser> --headless --screenshot=... <url>` with a fresh
// profile, until the process exits.
// Both sides alternate, with the same executable and switches; the medians
// of the wall-clock times and their ratio are printed, and the threads the
// driver runs for one render in flight (the process's threads while the
// page is loaded, less those before the allocator was made).
//
// Environment knobs for finding where the time goes:
//   CDP_BENCH_PHASES=1   per driver run: launch+attach, navigate, end (ms)
//   CDP_BENCH_TRACE=1    every DevTools message with its time since launch
//   CDP_BENCH_FLAGS="a -b"  extra browser switches for the driver: a name
//                        turns a switch on, a leading '-' turns it off
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cdp/actions.h"
#include "cdp/allocator.h"
#include "cdp/context.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace pixtrand;

class StaticServer {
 public:
  StaticServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    task_ = std::jthread([this](std::stop_token st) {
      const std::string body =
          "<!doctype html><html><head><title>bench</title></head><body><h1>Hello</h1><p>A static page.</p>"
          "</body></html>";
      const std::string resp =
          "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body;
      while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        char buf[4096];
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) > 0) (void)!::read(c, buf, sizeof buf);
        (void)!::write(c, resp.data(), resp.size());
        ::close(c);
      }
    });
  }
  ~StaticServer() {
    task_.request_stop();
    task_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::jthread task_;
};

const std::vector<std::string> kSwitches = {"--headless",
                                            "--no-sandbox",
                                            "--disable-gpu",
                                            "--no-first-run",
                                            "--disable-background-networking",
                                            "--disable-component-update",
                                            "--disable-sync"};

// The threads of this process.
int threadCount() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

struct DriverFigures {
  double ms = 0;
  int threads = 0;  // threads of the driver while the render is in flight
};

DriverFigures driverRun(const std::string& browser, const std::string& url) {
  const int threadsBefore = threadCount();
  int threadsInFlight = 0;
  const auto start = Clock::now();
  auto opts = cdp::DefaultLaunchOptions();
  opts.push_back(cdp::ExecPath(browser));
  opts.push_back(cdp::DisableGPU);
  opts.push_back(cdp::Flag("disable-component-update", true));
  if (const char* x = std::getenv("CDP_BENCH_FLAGS")) {
    std::string all = x;
    size_t pos = 0;
    while (pos < all.size()) {
      size_t e = all.find(' ', pos);
      if (e == std::string::npos) e = all.size();
      std::string f = all.substr(pos, e - pos);
      pos = e + 1;
      if (f.empty()) continue;
      if (f[0] == '-')
        opts.push_back(cdp::Flag(f.substr(1), false));
      else
        opts.push_back(cdp::Flag(f, true));
    }
  }
  auto [actx, endAlloc] = cdp::NewExecAllocator(base::Context::Background(), opts);
  Clock::time_point attached, navigated, ended;
  {
    std::vector<cdp::ContextOption> copts;
    if (std::getenv("CDP_BENCH_TRACE") != nullptr) {
      copts.push_back(
          cdp::WithBrowserOption(cdp::WithBrowserDebugf([start](fmt::string_view f, fmt::format_args a) {
            std::fprintf(stderr, "%7.1f %.150s\n",
                         std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
                         cdp::FormatLog(f, a).c_str());
          })));
    }
    auto [ctx, end] = cdp::NewContext(actx, std::move(copts));
    if (auto st = cdp::Run(ctx); !st)
      std::fprintf(stderr, "driver run failed: %s\n", st.error().Message().c_str());
    attached = Clock::now();
    if (auto st = cdp::Run(ctx, cdp::Navigate(url)); !st) {
      std::fprintf(stderr, "driver run failed: %s\n", st.error().Message().c_str());
    }
    navigated = Clock::now();
    threadsInFlight = threadCount();
    end();
    ended = Clock::now();
  }
  endAlloc();
  if (std::getenv("CDP_BENCH_PHASES") != nullptr) {
    auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    std::fprintf(stderr, "launch+attach=%.0f navigate=%.0f end=%.0f\n", ms(start, attached),
                 ms(attached, navigated), ms(navigated, ended));
  }
  return {std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
          threadsInFlight - threadsBefore};
}

double screenshotRun(const std::string& browser, const std::string& url) {
  char dir[] = "/tmp/cdp-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return -1;
  const auto start = Clock::now();
  std::vector<std::string> args = {browser};
  args.insert(args.end(), kSwitches.begin(), kSwitches.end());
  args.push_back(std::string("--user-data-dir=") + dir);
  args.push_back(std::string("--screenshot=") + dir + "/shot.png");
  args.push_back(url);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Its own temporary files go with its profile.
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("TMPDIR=", 0) != 0) envs.emplace_back(*e);
  }
  envs.push_back(std::string("TMPDIR=") + dir);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!std::filesystem::exists(std::string(dir) + "/shot.png"))
    std::fprintf(stderr, "no screenshot written\n");
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string browser = argc > 1 ? argv[1] : "/usr/bin/chromium";
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  StaticServer server;
  const std::string url = server.URL();
  // One warm-up of each, not counted (page cache).
  driverRun(browser, url);
  screenshotRun(browser, url);
  std::vector<double> driver, shot, threads;
  for (int i = 0; i < runs; ++i) {
    const DriverFigures f = driverRun(browser, url);
    driver.push_back(f.ms);
    threads.push_back(f.threads);
    shot.push_back(screenshotRun(browser, url));
  }
  const double d = median(driver), s = median(shot);
  std::printf(
      "browser=%s runs=%d driver_median_ms=%.1f screenshot_median_ms=%.1f ratio=%.2f "
      "threads_per_render=%.0f\n",
      browser.c_str(), runs, d, s, d / s, median(threads));
  return 0;
}
