#include "base/process.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/guard.h"
#include "base/log.h"
#include "base/syserror.h"
#include "base/text.h"

extern char** environ;

namespace pixtrand::base {

// What the spawner sets in a Child it made.
struct ChildAccess {
  static void Adopt(Child& c, pid_t pid, int pidfd) {
    c.pid_ = pid;
    c.pidfd_.reset(pidfd);
  }
};

namespace {

// How the child reports a failure before its program begins.
struct ChildFailure {
  int stage;
  int err;
};
// ThreadSanitizer keeps state for each thread that a child sharing our
// memory would change under the calling thread's feet: under it, every
// child gets a copy of the memory.
#if defined(__SANITIZE_THREAD__)
constexpr bool kShareMemory = false;
#else
constexpr bool kShareMemory = true;
#endif

constexpr int kStageSetup = 1;
constexpr int kStageChdir = 2;
constexpr int kStageExec = 3;

// Everything the child needs, prepared by the parent. The child only makes
// system calls: it shares (or copies) the memory of a process whose other
// threads may hold any lock at the time of the clone.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;
  int stdio[3] = {kInheritFd, kInheritFd, kInheritFd};
  pid_t group = kCallersGroup;
  bool setNice = false;
  int nice = 0;                // the child's nice value, with setNice
  struct rlimit niceLimit {};  // its RLIMIT_NICE then
  int deathSignal = 0;
  pid_t parent = 0;
  int syncRead = -1;   // the go-ahead, when the parent has set-up to do
  int syncWrite = -1;  // the parent's end, closed in the child
  int errWrite = -1;
  int pidFd = -1;
};

[[noreturn]] void childFail(const ChildPlan* p, int stage, int err) {
  const ChildFailure f{stage, err};
  [[maybe_unused]] ssize_t n = ::write(p->errWrite, &f, sizeof f);
  ::_exit(127);
}

int childMain(void* arg) {
  const auto* p = static_cast<const ChildPlan*>(arg);
  // Signals were blocked around the clone: no handler of the parent may
  // run here. Default dispositions first, then an empty mask.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);
  }
  if (p->syncWrite >= 0) ::close(p->syncWrite);
  if (p->group != kCallersGroup && ::setpgid(0, p->group) != 0) childFail(p, kStageSetup, errno);
  if (p->setNice) {
    if (::setpriority(PRIO_PROCESS, 0, p->nice) != 0) childFail(p, kStageSetup, errno);
    // The program may not take a higher priority back: without
    // CAP_SYS_NICE (gone from the bounding set, so no program it runs gets
    // it; only a child of a privileged caller had it) and with RLIMIT_NICE
    // at its new value, no thread of it can go below that nice value.
    if (::prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0) != 0 && errno != EPERM && errno != EINVAL) {
      childFail(p, kStageSetup, errno);
    }
    if (::setrlimit(RLIMIT_NICE, &p->niceLimit) != 0) childFail(p, kStageSetup, errno);
  }
  if (p->deathSignal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, p->deathSignal) != 0) childFail(p, kStageSetup, errno);
    // The parent died before the signal was armed. (Process 1 of a new PID
    // namespace sees no parent; the go-ahead below tells it instead.)
    if (p->syncRead < 0 && ::getppid() != p->parent) ::_exit(127);
  }
  if (p->syncRead >= 0) {
    // The parent's go-ahead; end of file means it died or gave up.
    char go = 0;
    ssize_t n;
    do {
      n = ::read(p->syncRead, &go, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) ::_exit(127);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  for (int target = 0; target < 3; ++target) {
    const int fd = p->stdio[target];
    if (fd < 0) continue;
    if (fd == target) {
      if (::fcntl(fd, F_SETFD, 0) != 0) childFail(p, kStageSetup, errno);
    } else if (::dup2(fd, target) < 0) {
      childFail(p, kStageSetup, errno);
    }
  }
  if (p->dir != nullptr && ::chdir(p->dir) != 0) childFail(p, kStageChdir, errno);
  if (p->pidFd >= 0) {
    char text[24];
    char* end = text + sizeof text;
    char* q = end;
    *--q = '\n';
    for (pid_t pid = ::getpid(); pid > 0; pid /= 10) *--q = static_cast<char>('0' + pid % 10);
    if (::write(p->pidFd, q, static_cast<size_t>(end - q)) != end - q) childFail(p, kStageSetup, errno);
  }
  // Only the standard descriptors go on; the error pipe closes on exec.
  if (p->errWrite > 3) ::close_range(3, static_cast<unsigned>(p->errWrite) - 1, 0);
  ::close_range(static_cast<unsigned>(p->errWrite) + 1, ~0U, 0);
  ::execve(p->path, p->argv, p->envp);
  childFail(p, kStageExec, errno);
}

Status writeFile(const std::string& path, const std::string& content) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return Fail(Error::Wrap("open " + path, LastSysError()));
  if (::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    return Fail(Error::Wrap("write " + path, LastSysError()));
  }
  return Ok();
}

Status writeIDMaps(pid_t pid) {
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

// Reaps pid (and, with reapOrphans, any other child that ends first).
int reap(pid_t pid, bool reapOrphans) {
  int status = 0;
  for (;;) {
    int s = 0;
    const pid_t got = ::waitpid(reapOrphans ? -1 : pid, &s, 0);
    if (got == pid) return s;
    if (got < 0 && errno != EINTR) return status;
  }
}

Result<Child> spawnHere(const SpawnOptions& o, const std::string& exe) {
  std::vector<char*> argv;
  argv.reserve(o.args.size() + 1);
  for (const std::string& a : o.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (o.env) {
    envp.reserve(o.env->size() + 1);
    for (const std::string& e : *o.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  ChildPlan plan;
  plan.path = exe.c_str();
  plan.argv = argv.data();
  plan.envp = o.env ? envp.data() : environ;
  plan.dir = o.dir.empty() ? nullptr : o.dir.c_str();
  plan.group = o.process_group;
  if (o.nice_increment != 0) {
    // The thread's own nice value (the child starts with it); -1 is one too.
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, 0);
    if (own == -1 && errno != 0) return Fail(Error::Wrap("fork/exec " + exe, LastSysError()));
    plan.setNice = true;
    plan.nice = std::clamp(own + o.nice_increment, -20, 19);
    // RLIMIT_NICE n lets a process go down to nice 20 - n; never more than
    // the caller's own limits allow.
    if (::getrlimit(RLIMIT_NICE, &plan.niceLimit) != 0) {
      return Fail(Error::Wrap("fork/exec " + exe, LastSysError()));
    }
    const rlim_t floor = static_cast<rlim_t>(20 - plan.nice);
    plan.niceLimit.rlim_cur = std::min(plan.niceLimit.rlim_cur, floor);
    plan.niceLimit.rlim_max = std::min(plan.niceLimit.rlim_max, floor);
  }
  plan.deathSignal = o.parent_death_signal;
  plan.parent = ::getpid();
  plan.pidFd = o.pid_to_fd;

  Fd devnull;
  const int fds[3] = {o.stdin_fd, o.stdout_fd, o.stderr_fd};
  for (int i = 0; i < 3; ++i) {
    if (fds[i] != kNullFd) {
      plan.stdio[i] = fds[i];
      continue;
    }
    if (!devnull) {
      devnull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (!devnull) return Fail(Error::Wrap("open /dev/null", LastSysError()));
    }
    plan.stdio[i] = devnull.get();
  }
  auto errPipe = Pipe();
  if (!errPipe) return Fail(errPipe.error());
  plan.errWrite = errPipe->write.get();
  PipeFds sync;
  if (o.new_namespaces) {
    auto p = Pipe();
    if (!p) return Fail(p.error());
    sync = std::move(*p);
    plan.syncRead = sync.read.get();
    plan.syncWrite = sync.write.get();
  }

  // Without namespaces the child shares our memory and we are suspended
  // until it has started its program (as vfork does): no copy of the page
  // tables. With namespaces we must write its ID maps while it waits, so it
  // gets a copy of the memory instead.
  int flags = SIGCHLD | CLONE_PIDFD;
  if (o.new_namespaces) {
    flags |= CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS;
  } else if (kShareMemory) {
    flags |= CLONE_VM | CLONE_VFORK;
  }
  constexpr size_t kStackSize = 256 * 1024;
  void* stack =
      ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return Fail(Error::Wrap("fork/exec " + exe, LastSysError()));
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  int pidfdRaw = -1;
  const pid_t pid = ::clone(childMain, static_cast<char*>(stack) + kStackSize, flags, &plan, &pidfdRaw);
  const Error cloneErr = pid < 0 ? LastSysError() : Error();
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    ::munmap(stack, kStackSize);
    return Fail(Error::Wrap("fork/exec " + exe, cloneErr));
  }
  Child child;
  ChildAccess::Adopt(child, pid, pidfdRaw);
  errPipe->write.reset();
  sync.read.reset();

  if (o.new_namespaces) {
    Status ready = writeIDMaps(pid);
    if (ready) {
      const char go = 'g';
      if (::write(sync.write.get(), &go, 1) != 1) ready = Fail(LastSysError());
    }
    if (!ready) {
      sync.write.reset();
      ::munmap(stack, kStackSize);
      return Fail(Error::Wrap("fork/exec " + exe + ": failed to write ID maps", ready.error()));
    }
    sync.write.reset();
  }
  // End of file: the program began (the pipe closes on exec).
  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(errPipe->read.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::munmap(stack, kStackSize);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    child.Wait();
    if (failure.stage == kStageChdir) return Fail(Error::Wrap("chdir " + o.dir, SysError(failure.err)));
    return Fail(Error::Wrap("fork/exec " + exe, SysError(failure.err)));
  }
  return child;
}

// The process-wide thread that creates the children that have a
// parent-death signal.
class SpawnThread {
 public:
  static SpawnThread& Instance() {
    static SpawnThread t;
    return t;
  }

  // A process forked from this one (without exec) has a copy of this object
  // but not its thread: it spawns on the calling thread instead.
  bool ours() const { return ::getpid() == pid_; }

  Result<Child> Run(const SpawnOptions& o, const std::string& exe) {
    std::packaged_task<Result<Child>()> task([&] { return spawnHere(o, exe); });
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return result.get();
  }

  ~SpawnThread() {
    thread_.request_stop();
    cv_.notify_all();
  }

 private:
  SpawnThread() : thread_([this](std::stop_token st) { loop(st); }) {}

  void loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, st, [&] { return !queue_.empty(); });
      if (queue_.empty()) return;  // stop requested
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  const pid_t pid_ = ::getpid();
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::packaged_task<Result<Child>()>> queue_;
  std::jthread thread_;  // last: started after the members it uses
};

}  // namespace

// The process-wide reaper of ReapLater: one thread that waits on the pidfds
// of the children handed to it (and on a pipe that tells of new ones or of
// the end), and reaps each as it ends. Started when no descriptor was left
// for the pipe, it looks for new children every kLookWithoutWake instead.
class Reaper {
 public:
  static Reaper& Instance() {
    static Reaper r;
    return r;
  }

  // Takes child; when that fails (no memory), child stays with the caller.
  void Add(Child& child) {
    {
      std::lock_guard lock(mu_);
      children_.push_back(std::move(child));
    }
    wake();
  }

  // Lets go of c without killing it or waiting for it: the system keeps it
  // (a zombie once it has ended, until this program ends).
  static void Leave(Child& c) noexcept {
    c.pid_ = 0;
    c.pidfd_.reset();
  }

  ~Reaper() {
    thread_.request_stop();
    wake();
    thread_.join();
    std::lock_guard lock(mu_);
    // Left to the system: no kill, no wait.
    for (Child& c : children_) Leave(c);
  }

 private:
  static constexpr int kLookWithoutWake = 100;  // ms

  Reaper() : wake_(wakePipe()), thread_([this](std::stop_token st) { loop(st); }) {}

  static std::optional<PipeFds> wakePipe() {
    auto pipe = Pipe();
    if (!pipe) return std::nullopt;
    return std::move(*pipe);
  }

  void wake() {
    if (!wake_) return;
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_->write.get(), &b, 1);
  }

  void loop(std::stop_token st) {
    std::vector<pollfd> fds;
    const size_t first = wake_ ? 1 : 0;  // the first child's entry
    while (!st.stop_requested()) {
      fds.clear();
      if (wake_) fds.push_back({.fd = wake_->read.get(), .events = POLLIN, .revents = 0});
      {
        std::lock_guard lock(mu_);
        for (const Child& c : children_) fds.push_back({.fd = c.Pidfd(), .events = POLLIN, .revents = 0});
      }
      if (::poll(fds.data(), fds.size(), wake_ ? -1 : kLookWithoutWake) < 0) continue;  // EINTR
      if (wake_ && fds[0].revents != 0) {
        char buf[64];
        [[maybe_unused]] ssize_t n = ::read(wake_->read.get(), buf, sizeof buf);
      }
      std::lock_guard lock(mu_);
      for (size_t i = first; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        for (auto it = children_.begin(); it != children_.end(); ++it) {
          if (it->Pidfd() == fds[i].fd) {
            it->Wait();  // it has ended: no wait
            children_.erase(it);
            break;
          }
        }
      }
    }
  }

  std::mutex mu_;  // guards children_
  std::vector<Child> children_;
  const std::optional<PipeFds> wake_;
  std::jthread thread_;  // last: started after the members it uses
};

namespace {

bool isExecutableFile(const std::string& path, int* err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    *err = EACCES;
    return false;
  }
  return true;
}

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      pidfd_(std::move(other.pidfd_)),
      reaped_(std::exchange(other.reaped_, false)),
      status_(other.status_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    killAndReap();
    pid_ = std::exchange(other.pid_, 0);
    pidfd_ = std::move(other.pidfd_);
    reaped_ = std::exchange(other.reaped_, false);
    status_ = other.status_;
  }
  return *this;
}

Child::~Child() { killAndReap(); }

void Child::killAndReap() {
  if (pid_ <= 0 || reaped_) return;
  (void)Signal(SIGKILL);
  Wait();
}

Status Child::Signal(int sig) const {
  if (pid_ <= 0 || reaped_) return Ok();
  if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) != 0 && errno != ESRCH) {
    return Fail(Error::Wrap("failed to signal process " + std::to_string(pid_), LastSysError()));
  }
  return Ok();
}

Result<WaitStatus> Child::WaitExited(const Context& ctx, std::optional<TimePoint> deadline) const {
  if (pid_ <= 0 || reaped_) return WaitStatus::kReady;
  return WaitReadable(ctx, pidfd_.get(), deadline);
}

int Child::Wait(bool reap_orphans) {
  if (pid_ <= 0) return 0;
  if (!reaped_) {
    status_ = reap(pid_, reap_orphans);
    reaped_ = true;
  }
  return status_;
}

Result<Child> Spawn(const SpawnOptions& options) {
  if (options.args.empty()) return Fail("fork/exec " + options.path + ": no arguments");
  std::string exe = options.path;
  if (exe.find('/') == std::string::npos) {
    auto found = LookPath(exe);
    if (!found) return Fail(found.error());
    exe = std::move(*found);
  }
  if (options.parent_death_signal != 0 && SpawnThread::Instance().ours()) {
    return SpawnThread::Instance().Run(options, exe);
  }
  return spawnHere(options, exe);
}

void ReapLater(Child child) noexcept {
  if (!child || child.Reaped()) return;
  (void)Guard([&] { Reaper::Instance().Add(child); },
              [&](std::string_view what) {
                // No thread or memory to spare for the reaper: the child is
                // left to the system, never waited for here.
                const pid_t pid = child.Pid();
                Reaper::Leave(child);
                log::Default().Warn("failed to hand a process to the reaper; left unreaped",
                                    {{"pid", static_cast<int64_t>(pid)}, {"err", what}});
              });
}

Status ExitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Ok();
    return Fail("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Fail(std::move(text));
  }
  return Fail("unexpected wait status " + std::to_string(status));
}

Result<std::string> LookPath(const std::string& name) {
  int err = 0;
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name, &err)) return name;
    return Fail(Error::Wrap("exec: " + Quote(name), SysError(err)));
  }
  if (!name.empty()) {
    const char* env = std::getenv("PATH");
    const std::string dirs = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
    for (const std::string& dir : Split(dirs, ':')) {
      const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
      if (isExecutableFile(candidate, &err)) return candidate;
    }
  }
  return Fail("exec: " + Quote(name) + ": executable file not found in $PATH");
}

}  // namespace pixtrand::base
