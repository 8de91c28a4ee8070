// Test helper: a child process with its standard output and error captured
// through one pipe. The destructor kills and reaps the child if it is still
// running. Used from one test thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/testing/running_server.h"

namespace pixtrand::e2e {

// Talking to a server over a raw connection: the same fixtures as the
// server's own tests.
using api::testing::RawConn;
using api::testing::RawHTTP;

class Process {
 public:
  // Starts argv[0] with the given arguments. env entries are added to (or,
  // with an empty optional, removed from) this process's environment.
  Process(const std::vector<std::string>& argv,
          const std::map<std::string, std::optional<std::string>>& env = {}, const std::string& cwd = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Reads output until it contains needle or the time runs out; true if found.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // All output read so far (after draining what is available now).
  const std::string& Output();
  void Signal(int sig);
  // Closes this end of the output pipe, as a log reader that exits does:
  // the child's later writes fail.
  void CloseOutput();
  // Waits for the exit and returns the exit status (128+signal when killed),
  // or nullopt when the time ran out.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  bool readSome(int timeout_ms);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string output_;
  std::optional<int> status_;
};

// A free TCP port on 127.0.0.1 (bound and released; good enough for tests).
int FreePort();

// A TCP connection to 127.0.0.1:port, or -1; the caller closes it.
int ConnectLoopback(int port);

// Path of a program built beside the tests.
std::string PixtrandBinary();

// The browser the render tests run: PIXTRAND_TEST_BROWSER, else chromium.
std::string TestBrowserPath();

// The text percent-encoded for a query value (everything but letters,
// digits and -_.~).
std::string QueryEscape(std::string_view text);

// A fresh temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// `pixtrand server` on a free port of 127.0.0.1 (wrapped in the given
// command, such as prlimit, when one is given), in a temporary working
// directory of its own; killed by the destructor if still running.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> extra = {},
                         std::map<std::string, std::optional<std::string>> env = {},
                         std::vector<std::string> wrapper = {});
  // Whether the server logged that it serves.
  bool Started() { return proc->WaitForOutput("serving HTTP traffic"); }
  // The reply to one request on a connection of its own.
  std::string Request(const std::string& method, const std::string& target);
  // The server's open descriptors and threads, from /proc.
  int Descriptors() const;
  int Threads() const;

  TempDir dir;
  int port;
  std::unique_ptr<Process> proc;
};

}  // namespace pixtrand::e2e
