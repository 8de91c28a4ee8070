#include "cdp/browser_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ratio>

#include "base/cleanup_failures.h"
#include "base/log.h"
#include "base/text.h"

namespace pixtrand::cdp {

const base::Error ErrWSURLTimeout = base::Error::New("websocket url timeout reached");

namespace {

// The guard's script. $1: the stop grace in tenths of a second; the other
// arguments: the directories to remove. Standard input: the browser's
// process id, then nothing until the end (this program is gone).
constexpr const char* kGuardScript = R"SH(g=$1; shift
if read b; then
  read _
  if [ "$g" -gt 0 ]; then
    kill -TERM "$b" 2>/dev/null
    i=0
    while [ "$i" -lt "$g" ] && kill -0 "$b" 2>/dev/null; do sleep 0.1; i=$((i + 1)); done
  fi
  kill -KILL -"$b" 2>/dev/null
  while kill -0 -"$b" 2>/dev/null; do sleep 0.1; done
fi
rm -rf -- "$@"
)SH";

// The process group of pid from /proc, or -1.
pid_t groupOf(const char* pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  base::Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  char buf[512];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return -1;
  buf[n] = '\0';
  // "pid (comm) state ppid pgrp ..."; comm may hold anything but ends
  // before the last ')'.
  const char* close = std::strrchr(buf, ')');
  if (close == nullptr) return -1;
  char state = 0;
  int ppid = 0, pgrp = 0;
  if (std::sscanf(close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) return -1;
  if (state == 'Z' || state == 'X') return -1;  // already ended
  return pgrp;
}

// Waits until no process of group g is left running, or the deadline
// passes (false then). Called after the group got SIGKILL: no process joins
// it any more, and every member ends soon, unless it is stuck in the kernel.
bool waitGroupEmpty(pid_t g, base::TimePoint deadline) {
  std::vector<base::Fd> members;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return true;
  while (const dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    if (groupOf(e->d_name) != g) continue;
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    base::Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // Still in the group once we hold it: the pidfd is of a member.
    if (fd && groupOf(e->d_name) == g) members.push_back(std::move(fd));
  }
  ::closedir(proc);
  for (const base::Fd& m : members) {
    auto st = base::WaitReadable(base::Context::Background(), m.get(), deadline);
    if (st && *st == base::WaitStatus::kTimeout) return false;
  }
  return true;
}

}  // namespace

base::Result<std::unique_ptr<BrowserProcess>> BrowserProcess::Start(Plan plan) {
  std::unique_ptr<BrowserProcess> p(new BrowserProcess());
  p->profile_ = std::move(plan.profile);
  p->removeAfterExit_ = std::move(plan.removeAfterExit);
  p->stopGrace_ = plan.stopGrace;
  const bool graceful = plan.stopGrace > base::Duration::zero();

  auto line = base::Pipe();
  if (!line) return std::unexpected(line.error());
  std::vector<std::string> guardArgs = {
      "sh", "-c", kGuardScript, "guard",
      std::to_string(std::chrono::ceil<std::chrono::duration<int64_t, std::deci>>(plan.stopGrace).count())};
  if (!p->profile_.path().empty()) guardArgs.push_back(p->profile_.path());
  guardArgs.insert(guardArgs.end(), p->removeAfterExit_.begin(), p->removeAfterExit_.end());
  auto guard = base::Spawn({
      .path = "/bin/sh",
      .args = std::move(guardArgs),
      .stdin_fd = line->read.get(),
      .stdout_fd = base::kNullFd,
      .stderr_fd = base::kNullFd,
      .process_group = base::kNewGroup,
  });
  if (!guard) return std::unexpected(base::Error::Wrap("failed to start the browser's guard", guard.error()));
  p->guard_ = std::move(*guard);
  p->guardLine_ = std::move(line->write);

  auto out = base::Pipe();
  if (!out) return std::unexpected(out.error());
  std::vector<std::string> argv;
  argv.reserve(plan.args.size() + 1);
  argv.push_back(plan.path);
  argv.insert(argv.end(), plan.args.begin(), plan.args.end());
  auto browser = base::Spawn({
      .path = plan.path,
      .args = std::move(argv),
      .env = std::move(plan.env),
      .stdin_fd = base::kNullFd,
      .stdout_fd = out->write.get(),
      .stderr_fd = out->write.get(),
      .process_group = base::kNewGroup,
      .parent_death_signal = plan.deathSignal ? (graceful ? SIGTERM : SIGKILL) : 0,
      .nice_increment = plan.nice,
      .pid_to_fd = p->guardLine_.get(),
  });
  if (!browser) return std::unexpected(browser.error());  // the guard ends with p
  p->browser_ = std::move(*browser);
  p->pid_ = p->browser_.Pid();
  p->output_ = std::move(out->read);
  return p;
}

BrowserProcess::~BrowserProcess() { (void)Close(base::Clock::now() + kTeardownLimit); }

base::Result<std::string> BrowserProcess::ReadAddress(const base::Context& ctx, base::Duration timeout) {
  constexpr std::string_view kPrefix = "DevTools listening on";
  const base::TimePoint deadline = base::Clock::now() + timeout;
  std::string all;  // complete lines so far, for the error text
  std::string buf;
  char chunk[4096];
  bool exited = false;
  auto failed = [&]() -> base::Error {
    // The scope's end kills the browser: that is no failure of its own.
    if (ctx.Done()) return ctx.Err();
    return base::Error::New("chrome failed to start:\n" + all);
  };
  for (;;) {
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
      std::string line = buf.substr(0, nl + 1);
      buf.erase(0, nl + 1);
      if (line.starts_with(kPrefix)) {
        output_.reset();  // later output is not read
        return std::string(base::TrimSpace(std::string_view(line).substr(kPrefix.size())));
      }
      all += line;
    }
    // Once the browser has exited, only what is left in the pipe is read:
    // helpers it left behind may hold the pipe open.
    const std::array<int, 2> fds = {output_.get(), browser_.Pidfd()};
    std::vector<bool> ready;
    auto st = base::WaitReadable(ctx, std::span<const int>(fds.data(), exited ? 1 : 2),
                                 exited ? base::Clock::now() : deadline, ready);
    if (!st) return std::unexpected(st.error());
    if (*st == base::WaitStatus::kDone) return std::unexpected(ctx.Err());
    if (*st == base::WaitStatus::kTimeout) {
      if (exited) return std::unexpected(failed());
      return std::unexpected(ErrWSURLTimeout);
    }
    if (!ready[0]) {
      exited = true;
      continue;
    }
    const ssize_t n = ::read(output_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(failed());
    buf.append(chunk, static_cast<size_t>(n));
  }
}

void BrowserProcess::Kill() noexcept {
  std::lock_guard lock(mu_);
  if (closing_ || !browser_) return;  // Close sends the signals from here on
  if (stopGrace_ > base::Duration::zero()) {
    (void)browser_.Signal(SIGTERM);
  } else {
    ::kill(-pid_, SIGKILL);  // the browser is not reaped: its group's id is not free
  }
}

bool BrowserProcess::Close(base::TimePoint deadline) {
  {
    std::lock_guard lock(mu_);
    if (closing_) {
      // Another thread closes it: wait for that, as long as this caller may.
      return closed_.Wait(base::Context::Background(), deadline) && cleanedUp_.load();
    }
    closing_ = true;
  }
  const bool gone = !browser_ || end(deadline);
  if (gone) {
    finish();
  } else {
    handOver();
  }
  cleanedUp_.store(gone);
  closed_.Notify();
  return gone;
}

// Ends the browser's group within the deadline; false when it is not gone
// by then.
bool BrowserProcess::end(base::TimePoint deadline) {
  const base::log::Logger log = base::log::Default();
  if (stopGrace_ > base::Duration::zero()) {
    (void)browser_.Signal(SIGTERM);
    const base::TimePoint graceEnd = std::min(deadline, base::Clock::now() + stopGrace_);
    auto exited = browser_.WaitExited(base::Context::Background(), graceEnd);
    if (exited && *exited != base::WaitStatus::kReady) {
      if (base::Clock::now() >= deadline) return false;  // the guard goes on with the grace
      log.Warn("browser did not stop within its grace, killing its process group",
               {{"pid", static_cast<int64_t>(pid_)}, {"grace", stopGrace_}});
    }
  }
  // The browser is not reaped yet, so its group's id is not free for
  // another process to take.
  ::kill(-pid_, SIGKILL);
  if (!waitGroupEmpty(pid_, deadline)) return false;
  // The browser itself, too, whatever group it went to.
  auto exited = browser_.WaitExited(base::Context::Background(), deadline);
  return exited && *exited == base::WaitStatus::kReady;
}

// Gone: the guard must not act on the end of its pipe, so it goes first;
// then the browser is reaped (it has ended) and the directories removed.
void BrowserProcess::finish() {
  (void)guard_.Signal(SIGKILL);
  if (guard_) base::ReapLater(std::move(guard_));
  guardLine_.reset();
  if (browser_) browser_.Wait();
  output_.reset();
  const std::string profile = profile_.path();
  if (auto st = profile_.Remove(); !st) base::ReportCleanupFailure(profile, st.error());
  for (const std::string& dir : removeAfterExit_) {
    if (auto st = base::RemoveAll(dir); !st) base::ReportCleanupFailure(dir, st.error());
  }
}

// Not gone by the deadline: reported (with the process id) and left to the
// guard, which ends the group and removes the directories once its pipe
// closes. Both processes are reaped when they end.
void BrowserProcess::handOver() {
  const std::string left = !profile_.path().empty()   ? profile_.path()
                           : removeAfterExit_.empty() ? std::string()
                                                      : removeAfterExit_.front();
  base::ReportCleanupFailure(
      left, base::Error::New("browser did not end within the teardown limit, left to its guard"),
      {{"pid", static_cast<int64_t>(pid_)}});
  (void)profile_.Release();  // the guard removes it
  output_.reset();
  const bool guarded = static_cast<bool>(guard_);
  guardLine_.reset();
  if (guarded) base::ReapLater(std::move(guard_));
  base::ReapLater(std::move(browser_));
}

}  // namespace pixtrand::cdp
