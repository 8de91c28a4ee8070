// PageServer: a tiny HTTP/1.0 server on 127.0.0.1 (an ephemeral port) for
// the driver's tests against the real Chromium. /ok, /404 and /500 serve a
// small page naming the path; /hang never answers; pages added with Page
// are served as they are. One accepting task, owned and joined by the
// server; each request is answered on it. Add pages before the browser
// asks for them.
//
// Also the probes the tests use to check, from outside, that nothing of a
// browser is left.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pixtrand::cdp::testing {

class PageServer {
 public:
  PageServer();
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::string URL(const std::string& path) const;
  int Port() const { return port_; }
  // Serves html at path (text/html, status 200).
  void Page(const std::string& path, std::string html);

 private:
  void serve(std::stop_token st);

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;  // guards pages_
  std::map<std::string, std::string> pages_;
  std::vector<int> hung_;
  std::jthread task_;
};

// The browser the tests run: $PIXTRAND_TEST_BROWSER, else Debian's chromium,
// else chromium-headless-shell; "" when none is installed.
std::string BrowserPath();

// Plain HTTP GET to 127.0.0.1:port; the body.
std::string HTTPGet(int port, const std::string& path);

// The entries of a directory (for /proc/self/fd and /proc/self/task).
size_t EntriesOf(const char* dir);

// Live processes (not zombies) whose command line mentions text.
std::vector<int> ProcessesUsing(const std::string& text);
// Live processes (not zombies) of process group pgid.
std::vector<int> ProcessesOfGroup(int pgid);

}  // namespace pixtrand::cdp::testing
