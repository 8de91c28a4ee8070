/*
 * Runs child programs for the tests and talks to them through a pipe, signals, loopback sockets
 * and /proc. Captured output collects in one growing buffer that only readSome() fills;
 * WaitForOutput(), Output() and Wait() all go through it, so text read by one is visible to the
 * others. ServerProcess combines the pieces: it picks a port, makes a temporary directory and
 * starts the server there as a Process.
 */
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace pixtrand::e2e {

Process::Process(const std::vector<std::string>& argv,
                 const std::map<std::string, std::optional<std::string>>& env, const std::string& cwd) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the executed program. The copies that dup2 makes on
  // 1 and 2 do not inherit the flag, so those stay open.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Build everything before fork: only async-signal-safe calls after it.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    // Splits at the first '=' only: "A=b=c" becomes key A with value "b=c".
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) {
      merged[k] = *v;
    } else {
      merged.erase(k);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  // Pointers are taken only once env_strings is complete, since growing the vector could move the
  // strings and leave them dangling.
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // The child uses _exit so that it does not run the parent's exit handlers or flush its copied
  // stdio buffers. A failed chdir or exec shows up as exit status 127. execve does not search
  // PATH, so argv[0] must be a path.
  if (pid_ == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    // A relative argv[0] is resolved after this change of directory.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent keeps just the read end; with its own write end open, the pipe would never report a
  // hang-up.
  out_fd_ = fds[0];
}

Process::~Process() {
  // An empty status_ means that Wait() has not reaped the child, so the pid still belongs to it.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

// Appends at most 4096 bytes per call. False covers a timeout, an error, end of file and a closed
// pipe alike, so callers must tell these apart themselves.
bool Process::readSome(int timeout_ms) {
  if (out_fd_ < 0) return false;
  pollfd p{out_fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char buf[4096];
  const ssize_t n = ::read(out_fd_, buf, sizeof buf);
  if (n <= 0) return false;
  output_.append(buf, static_cast<size_t>(n));
  return true;
}

bool Process::WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Searches everything captured since the start, so a needle printed before the call is found at
  // once.
  while (output_.find(needle) == std::string::npos) {
    if (out_fd_ < 0) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!readSome(static_cast<int>(left.count())) && std::chrono::steady_clock::now() >= deadline)
      return false;
    // A hang-up with nothing left to read means that no more output can come, so the wait ends
    // before its deadline.
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) && !(p.revents & POLLIN)) {
      return output_.find(needle) != std::string::npos;
    }
  }
  return true;
}

// The reference is to the live buffer, which later reads extend; copy it to keep a snapshot.
const std::string& Process::Output() {
  while (readSome(0)) {
  }
  return output_;
}

void Process::Signal(int sig) { ::kill(pid_, sig); }

void Process::CloseOutput() {
  if (out_fd_ >= 0) ::close(out_fd_);
  // The -1 makes later reads return false and keeps the destructor from closing the descriptor
  // twice. Text already captured stays available.
  out_fd_ = -1;
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Collects what the child wrote just before it exited.
      Output();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Reading while waiting keeps a child with much output from blocking on a full pipe and never
    // exiting.
    readSome(10);
  }
}

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel to choose one, which getsockname then reports.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string PixtrandBinary() { return PIXTRAND_BINARY; }

std::string TestBrowserPath() {
  const char* p = std::getenv("PIXTRAND_TEST_BROWSER");
  // An empty variable counts as unset.
  return p != nullptr && *p != '\0' ? p : "chromium";
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep isalnum and the table index in range above 127: "ä" in UTF-8 is C3 A4 and
  // becomes %C3%A4.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so it needs a writable string.
  std::string templ = (std::filesystem::temp_directory_path() / "pixtrand-test-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // The error code keeps remove_all from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ServerProcess::ServerProcess(std::vector<std::string> extra,
                             std::map<std::string, std::optional<std::string>> env,
                             std::vector<std::string> wrapper)
    : port(FreePort()) {
  // The wrapper comes first and the extra flags last, after the server's own arguments.
  std::vector<std::string> argv = std::move(wrapper);
  for (const std::string& arg :
       {PixtrandBinary(), std::string("server"), "--server.addr=127.0.0.1:" + std::to_string(port)}) {
    argv.push_back(arg);
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  // proc is declared after dir and so destroyed first: the server is dead before its working
  // directory is removed.
  proc = std::make_unique<Process>(argv, env, dir.path());
}

std::string ServerProcess::Request(const std::string& method, const std::string& target) {
  return RawHTTP(static_cast<uint16_t>(port),
                 method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

int ServerProcess::Descriptors() const {
  int n = 0;
  // A directory that cannot be opened gives 0 without an exception.
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(proc->pid()) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

int ServerProcess::Threads() const {
  std::ifstream status("/proc/" + std::to_string(proc->pid()) + "/status");
  for (std::string line; std::getline(status, line);) {
    // "Threads:" has 8 characters, and stoi skips the whitespace that follows it. The result is -1
    // when the file or the line is absent.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

}  // namespace pixtrand::e2e
