#include "sandbox/process.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/text.h"
#include "sandbox/syserror.h"

extern char** environ;

namespace pixtrand::sandbox {

using base::Error;
using base::Fail;

namespace {

// How the child reports a failure before its program begins.
struct ChildFailure {
  int stage;  // kStageChdir or kStageExec
  int err;
};
constexpr int kStageChdir = 1;
constexpr int kStageExec = 2;

// Everything the child needs, prepared by the parent: the child may only
// make system calls (no allocation) because other threads of the parent may
// hold locks at the time of the clone.
struct ChildArgs {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;
  int stdin_fd;
  int sync_read;
  int sync_write;
  int err_write;
  int death_signal;
  sigset_t empty_mask;
};

// The C library's declaration of pidfd_send_signal lacks C linkage in C++.
void killByPidfd(int pidfd) { ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); }

[[noreturn]] void childFail(const ChildArgs* a, int stage, int err) {
  const ChildFailure f{stage, err};
  [[maybe_unused]] ssize_t n = ::write(a->err_write, &f, sizeof f);
  ::_exit(127);
}

int childMain(void* arg) {
  const auto* a = static_cast<const ChildArgs*>(arg);
  ::close(a->sync_write);
  if (a->death_signal != 0) ::prctl(PR_SET_PDEATHSIG, a->death_signal);
  // Wait for the parent's go-ahead (ID maps written). End of file instead
  // means the parent died before the death signal was armed.
  char go = 0;
  ssize_t n;
  do {
    n = ::read(a->sync_read, &go, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) ::_exit(127);
  ::close(a->sync_read);

  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  ::sigprocmask(SIG_SETMASK, &a->empty_mask, nullptr);

  if (a->stdin_fd >= 0 && ::dup2(a->stdin_fd, STDIN_FILENO) < 0) childFail(a, kStageExec, errno);
  if (a->dir != nullptr && ::chdir(a->dir) != 0) childFail(a, kStageChdir, errno);
  ::execve(a->path, a->argv, a->envp);
  childFail(a, kStageExec, errno);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

base::Status writeFile(const std::string& path, const std::string& content) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Error::Wrap("open " + path, LastSysError()));
  if (::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    return Fail(Error::Wrap("write " + path, LastSysError()));
  }
  return base::Ok();
}

base::Status writeIDMaps(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/";
  if (auto st = writeFile(dir + "setgroups", "deny"); !st) return st;
  if (auto st = writeFile(dir + "uid_map", "0 " + std::to_string(::getuid()) + " 1\n"); !st) return st;
  return writeFile(dir + "gid_map", "0 " + std::to_string(::getgid()) + " 1\n");
}

std::string signalName(int sig) {
  std::string name = ::strsignal(sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

base::Status exitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return base::Ok();
    return Fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Fail(std::move(text));
  }
  return Fail("unexpected wait status " + std::to_string(status));
}

int waitFor(pid_t pid, bool reap_orphans) {
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(reap_orphans ? -1 : pid, &status, 0);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return status;
  }
}

}  // namespace

base::Result<std::string> LookPath(const std::string& path) {
  if (path.find('/') != std::string::npos) return path;
  const char* env = std::getenv("PATH");
  const std::string dirs = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  for (const std::string& dir : base::Split(dirs, ':')) {
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + path;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return Fail("exec: " + base::Quote(path) + ": executable file not found in $PATH");
}

base::Status RunProcess(const base::Context& ctx, const ProcessOptions& options) {
  if (ctx.Done()) return Fail(ctx.Err());
  if (options.args.empty()) return Fail("fork/exec " + options.path + ": no arguments");
  auto path = LookPath(options.path);
  if (!path) return Fail(path.error());
  const std::string& exe = *path;

  std::vector<char*> argv;
  for (const std::string& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  Fd null_in;
  if (options.null_stdin) {
    null_in.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null_in.get() < 0) return Fail(Error::Wrap("open /dev/null", LastSysError()));
  }
  int sync_fds[2];
  if (::pipe2(sync_fds, O_CLOEXEC) != 0) return Fail(Error::Wrap("pipe", LastSysError()));
  Fd sync_read(sync_fds[0]), sync_write(sync_fds[1]);
  int err_fds[2];
  if (::pipe2(err_fds, O_CLOEXEC) != 0) return Fail(Error::Wrap("pipe", LastSysError()));
  Fd err_read(err_fds[0]), err_write(err_fds[1]);

  ChildArgs args{};
  args.path = exe.c_str();
  args.argv = argv.data();
  args.envp = environ;
  args.dir = options.dir.empty() ? nullptr : options.dir.c_str();
  args.stdin_fd = null_in.get();
  args.sync_read = sync_read.get();
  args.sync_write = sync_write.get();
  args.err_write = err_write.get();
  args.death_signal = options.parent_death_signal;
  sigemptyset(&args.empty_mask);

  int flags = SIGCHLD | CLONE_PIDFD;
  if (options.new_namespaces) flags |= CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS;
  constexpr size_t kStackSize = 64 * 1024;
  auto stack = std::make_unique<char[]>(kStackSize);
  int pidfd_raw = -1;
  const pid_t pid = ::clone(childMain, stack.get() + kStackSize, flags, &args, &pidfd_raw);
  if (pid < 0) return Fail(Error::Wrap("fork/exec " + exe, LastSysError()));
  Fd pidfd(pidfd_raw);
  sync_read.reset();
  err_write.reset();

  // Kills and reaps the child on a way out before it runs its program.
  auto abandon = [&](Error err) -> base::Status {
    killByPidfd(pidfd.get());
    sync_write.reset();
    waitFor(pid, false);
    return Fail(std::move(err));
  };

  if (options.new_namespaces) {
    if (auto mapped = writeIDMaps(pid); !mapped) {
      return abandon(Error::Wrap("fork/exec " + exe + ": failed to write ID maps", mapped.error()));
    }
  }
  const char go = 'g';
  if (::write(sync_write.get(), &go, 1) != 1) {
    return abandon(Error::Wrap("fork/exec " + exe, LastSysError()));
  }
  sync_write.reset();

  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(err_read.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == sizeof failure) {
    waitFor(pid, false);
    if (failure.stage == kStageChdir) return Fail(Error::Wrap("chdir " + options.dir, SysError(failure.err)));
    return Fail(Error::Wrap("fork/exec " + exe, SysError(failure.err)));
  }

  int status = 0;
  {
    base::DoneCallback kill_on_done(ctx, [&pidfd] { killByPidfd(pidfd.get()); });
    status = waitFor(pid, options.reap_orphans);
  }
  auto result = exitError(status);
  if (!result && ctx.Done()) return Fail(ctx.Err());
  return result;
}

}  // namespace pixtrand::sandbox
