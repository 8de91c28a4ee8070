// Test helper: a child process with its standard output and error captured
// through one pipe. The destructor kills and reaps the child if it is still
// running. Used from one test thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pixtrand::e2e {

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

// A minimal HTTP/1.1 exchange over plain TCP: sends `request` verbatim and
// returns everything the server sent until it closed the connection.
std::string RawHTTP(int port, const std::string& request,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A fresh temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace pixtrand::e2e
