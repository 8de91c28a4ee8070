#include "cdp/allocator.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>

#include "base/text.h"

extern char** environ;

namespace pixtrand::cdp {

namespace {

const base::Error ErrInvalidFlag = base::Error::New("invalid exec pool flag");
const base::Error ErrWSURLTimeout = base::Error::New("websocket url timeout reached");

bool isExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string tempBase() {
  const char* t = std::getenv("TMPDIR");
  return (t != nullptr && *t != '\0') ? std::string(t) : std::string("/tmp");
}

// The argument list without the automatic additions.
base::Result<std::vector<std::string>> switchArgs(const ExecAllocator& a) {
  std::vector<std::string> args = a.initialArgs;
  for (const auto& [name, value] : a.initFlags) {
    if (const bool* b = std::get_if<bool>(&value)) {
      if (*b) args.push_back("--" + name);
    } else if (const std::string* s = std::get_if<std::string>(&value)) {
      args.push_back("--" + name + "=" + *s);
    } else {
      return std::unexpected(ErrInvalidFlag);
    }
  }
  return args;
}

bool hasStringFlag(const ExecAllocator& a, const std::string& name) {
  const auto it = a.initFlags.find(name);
  return it != a.initFlags.end() && std::holds_alternative<std::string>(it->second);
}

void appendAutomatic(const ExecAllocator& a, std::vector<std::string>& args) {
  if (!a.initFlags.contains("no-sandbox") && ::geteuid() == 0) args.emplace_back("--no-sandbox");
  if (!a.initFlags.contains("remote-debugging-port")) args.emplace_back("--remote-debugging-port=0");
  args.emplace_back("about:blank");
}

// The child's environment: ours, then extra entries replacing ours by name.
std::vector<std::string> childEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& entry : extra) {
    const std::string key = entry.substr(0, entry.find('='));
    std::erase_if(env, [&](const std::string& have) { return have.substr(0, have.find('=')) == key; });
    env.push_back(entry);
  }
  return env;
}

// Everything the child needs, prepared before the clone: after it the child
// only makes system calls.
struct SpawnPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdinFd = -1;
  int outFd = -1;
  int errPipe = -1;
  bool deathSignal = true;
  pid_t parent = 0;
};

void childFail(const SpawnPlan* p) {
  const int err = errno;
  (void)!::write(p->errPipe, &err, sizeof err);
  ::_exit(127);
}

int childMain(void* arg) {
  const auto* p = static_cast<const SpawnPlan*>(arg);
  // Default dispositions for every signal, then an empty mask.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Its own process group, so that the browser's helpers go with it.
  if (::setpgid(0, 0) != 0) childFail(p);
  if (p->deathSignal) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(p);
    if (::getppid() != p->parent) ::_exit(127);
  }
  if (::dup2(p->stdinFd, 0) < 0 || ::dup2(p->outFd, 1) < 0 || ::dup2(p->outFd, 2) < 0) childFail(p);
  // Every other descriptor goes; the error pipe closes on exec.
  for (int fd = 3; fd < 1024; ++fd) {
    if (fd != p->errPipe) ::close(fd);
  }
  ::close_range(1024, ~0U, 0);
  ::execve(p->path, p->argv, p->envp);
  childFail(p);
  return 127;
}

// Starts path with args (and env when given) with stdout and stderr on
// outFd. Called on the task that waits for the process: the parent-death
// signal follows the thread that started the child.
base::Result<pid_t> spawn(const std::string& file, const std::vector<std::string>& args,
                          const std::vector<std::string>* env, int outFd) {
  std::string path = file;
  if (path.find('/') == std::string::npos) {
    path = LookPath(file);
    if (path.empty())
      return base::Fail("exec: " + base::Quote(file) + ": executable file not found in $PATH");
  }
  std::vector<std::string> argvStore;
  argvStore.reserve(args.size() + 1);
  argvStore.push_back(file);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  std::vector<char*> envp;
  if (env != nullptr) {
    envStore = *env;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0) return base::Fail(std::string("open /dev/null: ") + std::strerror(errno));
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(devnull);
    return base::Fail(std::string("pipe: ") + std::strerror(err));
  }

  SpawnPlan plan;
  plan.path = path.c_str();
  plan.argv = argv.data();
  plan.envp = env != nullptr ? envp.data() : environ;
  plan.stdinFd = devnull;
  plan.outFd = outFd;
  plan.errPipe = errPipe[1];
  plan.deathSignal = std::getenv("LAMBDA_TASK_ROOT") == nullptr;
  plan.parent = ::getpid();

  constexpr size_t kStack = 256 * 1024;
  void* stack =
      ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    ::close(devnull);
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return base::Fail("mmap: cannot allocate the child's stack");
  }
  // No signal handler of ours may run in the child while it shares our memory.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid =
      ::clone(childMain, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int cloneErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStack);
  ::close(devnull);
  ::close(errPipe[1]);
  if (pid < 0) {
    ::close(errPipe[0]);
    return base::Fail("fork/exec " + path + ": " + std::strerror(cloneErr));
  }
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(errPipe[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return base::Fail("fork/exec " + path + ": " + std::strerror(childErr));
  }
  return pid;
}

}  // namespace

// One browser process and its tasks.
struct ExecAllocator::Launch {
  pid_t pid = 0;
  std::string tempDir;
  int readFd = -1;

  std::mutex mu;  // guards reaped, addr, readDone
  std::condition_variable_any cv;
  bool reaped = false;
  bool readDone = false;
  base::Result<std::string> addr = base::Fail("not read");
  std::atomic<bool> finished{false};
  std::optional<base::DoneCallback> killOnEnd;
  // Set by the exit task once the process is reaped: the output reader then
  // takes what is still in the pipe and stops.
  std::stop_source exited;

  std::mutex joinMu;  // guards joining the tasks
  std::jthread watcher;
  std::jthread output;
  std::jthread exit;

  // Kills the browser's process group while the process is not reaped.
  void kill() {
    std::lock_guard lock(mu);
    if (!reaped && pid > 0) ::kill(-pid, SIGKILL);
  }

  // Waits for the tasks (the exit task ends once the process is reaped).
  // Not from one of the tasks.
  void join() {
    std::lock_guard lock(joinMu);
    if (exit.joinable()) exit.join();
    if (output.joinable()) {
      output.request_stop();
      output.join();
    }
    if (watcher.joinable()) {
      watcher.request_stop();
      watcher.join();
    }
  }

  ~Launch() {
    kill();
    join();
    if (readFd >= 0) ::close(readFd);
  }
};

namespace {

// Reads the browser's output until the "DevTools listening on" line. Once
// `exited` is set, whatever is still in the pipe is read before giving up, so
// the error text holds every line the process printed.
base::Result<std::string> readAddress(int fd, std::stop_token st, std::stop_token exited) {
  std::string all;  // complete lines so far, for the error text
  std::string buf;
  char chunk[4096];
  for (;;) {
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl + 1);
      buf.erase(0, nl + 1);
      constexpr std::string_view kPrefix = "DevTools listening on";
      if (line.size() >= kPrefix.size() && line.starts_with(kPrefix)) {
        return std::string(base::TrimSpace(std::string_view(line).substr(kPrefix.size())));
      }
      all += line;
    }
    if (st.stop_requested()) return base::Fail("chrome failed to start:\n" + all);
    const bool draining = exited.stop_requested();
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, draining ? 0 : 100);
    if (r < 0 && errno != EINTR) return base::Fail("chrome failed to start:\n" + all);
    if (r == 0 && draining) return base::Fail("chrome failed to start:\n" + all);
    if (r <= 0) continue;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return base::Fail("chrome failed to start:\n" + all);
    buf.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

std::string LookPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return isExecutable(name) ? name : "";
  const char* pathEnv = std::getenv("PATH");
  const std::string path = pathEnv != nullptr ? pathEnv : "/usr/local/bin:/usr/bin:/bin";
  for (const auto& dir : base::Split(path, ':')) {
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (isExecutable(candidate)) return candidate;
  }
  return "";
}

std::string findExecPath() {
  for (const char* name :
       {"headless_shell", "headless-shell", "chromium", "chromium-browser", "google-chrome",
        "google-chrome-stable", "google-chrome-beta", "google-chrome-unstable", "/usr/bin/google-chrome",
        "/usr/local/bin/chrome", "/snap/bin/chromium", "chrome"}) {
    if (auto found = LookPath(name); !found.empty()) return found;
  }
  return "google-chrome";
}

ExecAllocator::ExecAllocator(const std::vector<ExecAllocatorOption>& opts) {
  for (const auto& o : opts) o(*this);
  if (execPath.empty()) execPath = findExecPath();
}

ExecAllocator::~ExecAllocator() {
  std::vector<std::shared_ptr<Launch>> launches;
  {
    std::lock_guard lock(mu_);
    launches.swap(launches_);
  }
  for (auto& l : launches) l->kill();
  launches.clear();  // joins every task
}

void ExecAllocator::Wait() {
  {
    std::unique_lock lock(wg_->mu);
    wg_->cv.wait(lock, [&] { return wg_->n == 0; });
  }
  // Every process is gone: join the finished launches' tasks.
  std::vector<std::shared_ptr<Launch>> done;
  {
    std::lock_guard lock(mu_);
    std::erase_if(launches_, [&](const std::shared_ptr<Launch>& l) {
      if (!l->finished.load()) return false;
      done.push_back(l);
      return true;
    });
  }
  done.clear();
}

base::Result<std::vector<std::string>> ExecAllocator::BuildArgs(const std::string& tempDir) const {
  auto args = switchArgs(*this);
  if (!args) return args;
  if (!hasStringFlag(*this, "user-data-dir")) args->push_back("--user-data-dir=" + tempDir);
  appendAutomatic(*this, *args);
  return args;
}

base::Result<std::shared_ptr<Browser>> ExecAllocator::Allocate(const base::Context& ctx,
                                                               const std::vector<BrowserOption>& opts) {
  auto c = FromContext(ctx);
  if (!c) return std::unexpected(ErrInvalidContext);

  auto args = switchArgs(*this);
  if (!args) return std::unexpected(args.error());
  auto launch = std::make_shared<Launch>();
  std::string profile;
  if (hasStringFlag(*this, "user-data-dir")) {
    profile = std::get<std::string>(initFlags.at("user-data-dir"));
  } else {
    std::string tmpl = tempBase() + "/cdp-runnerXXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return base::Fail("mkdtemp " + tmpl + ": " + std::strerror(errno));
    }
    launch->tempDir = tmpl;
    profile = tmpl;
    args->push_back("--user-data-dir=" + tmpl);
  }
  appendAutomatic(*this, *args);
  auto removeTemp = [&] {
    if (!launch->tempDir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(launch->tempDir, ec);
    }
  };

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int err = errno;
    removeTemp();
    return base::Fail(std::string("pipe: ") + std::strerror(err));
  }
  launch->readFd = out[0];
  // Chromium keeps its own temporary files (the process-singleton socket
  // directory, shared-memory files with --disable-dev-shm-usage) in TMPDIR
  // and removes them only when it shuts down cleanly, which a killed browser
  // never does. With a temporary profile they go into the profile, so they
  // are removed with it, unless the caller sets TMPDIR itself.
  std::vector<std::string> extraEnv = initEnv;
  const bool callerTmp = std::any_of(initEnv.begin(), initEnv.end(),
                                     [](const std::string& e) { return e.starts_with("TMPDIR="); });
  if (!launch->tempDir.empty() && !callerTmp) extraEnv.push_back("TMPDIR=" + launch->tempDir);
  std::optional<std::vector<std::string>> env;
  if (!extraEnv.empty()) env = childEnv(extraEnv);

  // The exit task starts the process (so that the parent-death signal is
  // tied to a thread that lives exactly as long as the process) and then
  // waits for it to end.
  {
    std::lock_guard lock(wg_->mu);
    ++wg_->n;
  }
  std::promise<base::Result<pid_t>> started;
  auto startedF = started.get_future();
  auto allocated = c->allocated;
  launch->exit = std::jthread([l = launch.get(), wg = wg_, allocated, path = execPath, argv = *args,
                               env = std::move(env), outW = out[1], &started] {
    auto pid = spawn(path, argv, env ? &*env : nullptr, outW);
    ::close(outW);
    const bool ok = pid.has_value();
    if (ok) {
      std::lock_guard lock(l->mu);
      l->pid = *pid;
    }
    started.set_value(pid);  // `started` must not be touched after this
    if (ok) {
      siginfo_t info{};
      while (::waitid(P_PID, l->pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
      {
        std::lock_guard lock(l->mu);
        ::kill(-l->pid, SIGKILL);  // the helpers left in its group
        int status = 0;
        while (::waitpid(l->pid, &status, 0) < 0 && errno == EINTR) {
        }
        l->reaped = true;
      }
      l->exited.request_stop();
      if (!l->tempDir.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::error_code ec;
        std::filesystem::remove_all(l->tempDir, ec);
      }
    }
    l->finished = true;
    {
      std::lock_guard lock(wg->mu);
      --wg->n;
    }
    wg->cv.notify_all();
    if (ok && allocated) allocated->Close();
  });
  auto pid = startedF.get();
  if (!pid) {
    launch->exit.join();
    removeTemp();
    return std::unexpected(pid.error());
  }
  {
    std::lock_guard lock(mu_);
    std::erase_if(launches_, [](const std::shared_ptr<Launch>& l) { return l->finished.load(); });
    launches_.push_back(launch);
  }
  launch->killOnEnd.emplace(ctx, [l = launch.get()] { l->kill(); });
  // The context's end operation joins this launch's tasks once the process
  // is gone (the Launch itself goes at the next Allocate or Wait).
  c->releaseBrowser = [launch] { launch->join(); };

  if (allocated) {
    base::ChanStatus st{};
    if (!allocated->Recv(ctx, &st) && st == base::ChanStatus::kDone) return std::unexpected(ctx.Err());
  }

  launch->output = std::jthread([l = launch.get()](std::stop_token st) {
    auto addr = readAddress(l->readFd, st, l->exited.get_token());
    std::lock_guard lock(l->mu);
    if (addr) {
      ::close(l->readFd);
      l->readFd = -1;
    }
    l->addr = std::move(addr);
    l->readDone = true;
    l->cv.notify_all();
  });
  base::Result<std::string> addr = base::Fail("");
  {
    std::unique_lock lock(launch->mu);
    if (!launch->cv.wait_for(lock, wsURLReadTimeout, [&] { return launch->readDone; })) {
      return std::unexpected(ErrWSURLTimeout);
    }
    addr = launch->addr;
  }
  if (!addr) return std::unexpected(addr.error());

  auto browser = Browser::NewBrowser(ctx, *addr, opts);
  if (!browser) return std::unexpected(browser.error());

  launch->watcher =
      std::jthread([lost = (*browser)->LostConnection(), cancel = c->cancel](std::stop_token st) {
        std::mutex m;
        std::condition_variable_any cv;
        std::stop_callback wake(lost.StopToken(), [&] {
          std::lock_guard g(m);
          cv.notify_all();
        });
        std::unique_lock lock(m);
        cv.wait(lock, st, [&] { return lost.Done(); });
        if (lost.Done() && cancel) cancel();
      });

  (*browser)->SetProcess(static_cast<int>(*pid));
  (*browser)->SetUserDataDir(profile);
  return browser;
}

ExecAllocatorOption ExecPath(std::string path) {
  return [path = std::move(path)](ExecAllocator& a) {
    auto found = LookPath(path);
    a.execPath = found.empty() ? path : found;
  };
}

ExecAllocatorOption InitialArgs(std::vector<std::string> args) {
  return [args = std::move(args)](ExecAllocator& a) { a.initialArgs = args; };
}

ExecAllocatorOption Flag(std::string name, FlagValue value) {
  return [name = std::move(name), value = std::move(value)](ExecAllocator& a) { a.initFlags[name] = value; };
}

ExecAllocatorOption UserDataDir(std::string dir) { return Flag("user-data-dir", FlagValue(std::move(dir))); }

ExecAllocatorOption WindowSize(int width, int height) {
  return Flag("window-size", FlagValue(std::to_string(width) + "," + std::to_string(height)));
}

ExecAllocatorOption Env(std::vector<std::string> entries) {
  return [entries = std::move(entries)](ExecAllocator& a) {
    a.initEnv.insert(a.initEnv.end(), entries.begin(), entries.end());
  };
}

ExecAllocatorOption WSURLReadTimeout(base::Duration d) {
  return [d](ExecAllocator& a) { a.wsURLReadTimeout = d; };
}

const ExecAllocatorOption NoFirstRun = Flag("no-first-run", true);
const ExecAllocatorOption NoDefaultBrowserCheck = Flag("no-default-browser-check", true);
const ExecAllocatorOption Headless = [](ExecAllocator& a) {
  a.initFlags["headless"] = true;
  a.initFlags["hide-scrollbars"] = true;
  a.initFlags["mute-audio"] = true;
};
const ExecAllocatorOption DisableGPU = [](ExecAllocator& a) {
  a.initFlags["disable-gpu"] = true;
  a.initFlags["enable-unsafe-swiftshader"] = true;
};
const ExecAllocatorOption NoSandbox = Flag("no-sandbox", true);

const std::vector<ExecAllocatorOption>& DefaultLaunchOptions() {
  static const std::vector<ExecAllocatorOption> opts = {
      NoFirstRun,
      NoDefaultBrowserCheck,
      Headless,
      Flag("disable-background-networking", true),
      Flag("enable-features", "NetworkService,NetworkServiceInProcess"),
      Flag("disable-background-timer-throttling", true),
      Flag("disable-backgrounding-occluded-windows", true),
      Flag("disable-breakpad", true),
      Flag("disable-client-side-phishing-detection", true),
      Flag("disable-default-apps", true),
      Flag("disable-dev-shm-usage", true),
      Flag("disable-extensions", true),
      Flag("disable-features", "site-per-process,Translate,BlinkGenPropertyTrees"),
      Flag("disable-hang-monitor", true),
      Flag("disable-ipc-flooding-protection", true),
      Flag("disable-popup-blocking", true),
      Flag("disable-prompt-on-repost", true),
      Flag("disable-renderer-backgrounding", true),
      Flag("disable-sync", true),
      Flag("force-color-profile", "srgb"),
      Flag("metrics-recording-only", true),
      Flag("safebrowsing-disable-auto-update", true),
      Flag("enable-automation", true),
      Flag("password-store", "basic"),
      Flag("use-mock-keychain", true),
  };
  return opts;
}

ContextScope NewExecAllocator(const base::Context& parent, const std::vector<ExecAllocatorOption>& opts) {
  auto alloc = std::make_shared<ExecAllocator>(opts);
  auto scope = base::WithCancel(parent);
  auto c = std::make_shared<Context>();
  c->Allocator = alloc;
  base::Context ctx = WithDriverContext(scope.ctx, c);
  return ContextScope{ctx, [cancel = scope.cancel, alloc] {
                        cancel();
                        alloc->Wait();
                      }};
}

}  // namespace pixtrand::cdp
