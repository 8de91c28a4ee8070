// shedCapabilities: what the sandboxed command may never regain.
#include <dirent.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "base/syserror.h"
#include "cmd/sandbox/sandbox_cmd.h"

namespace pixtrand::cmd::sandbox {

namespace {

// CAP_SETPCAP is needed to drop the others, so it goes last.
constexpr cap_value_t kShed[] = {CAP_SYS_CHROOT, CAP_SYS_ADMIN, CAP_SETPCAP};

// How long another thread may take to run the drops in its signal handler.
constexpr long kAnswerMillis = 2000;

// The answer of the thread asked last: the errno of its first failed drop,
// or 0; posted to g_answered. One thread is asked at a time.
std::atomic<int> g_answer{0};
sem_t g_answered;

extern "C" void dropOnThisThread(int) {
  const int saved = errno;
  int failure = 0;
  for (cap_value_t cap : kShed) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
      failure = errno;
      break;
    }
  }
  g_answer.store(failure);
  ::sem_post(&g_answered);
  errno = saved;
}

base::Error dropFailure(const base::Error& cause) {
  return base::Error::Wrap("failed to drop capabilities", cause);
}

// The thread IDs of this process as its own PID namespace numbers them. The
// proc file system in view may be another namespace's (the host's, bound
// when no fresh one could be mounted), whose numbers are translated through
// the last entry of each thread's NSpid line.
std::set<pid_t> threadIDs() {
  std::set<pid_t> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    const pid_t listed = std::atoi(entry->d_name);
    if (listed <= 0) continue;
    pid_t own = listed;
    std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("NSpid:")) continue;
      std::istringstream ids(line.substr(6));
      for (pid_t id; ids >> id;) own = id;
      break;
    }
    out.insert(own);
  }
  ::closedir(dir);
  return out;
}

// Asks thread tid to run the drops and waits for its answer.
base::Status dropOnThread(int signal, pid_t tid) {
  if (::syscall(SYS_tgkill, ::getpid(), tid, signal) != 0) {
    if (errno == ESRCH) return base::Ok();  // the thread has ended
    return base::Fail(dropFailure(base::LastSysError()));
  }
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += kAnswerMillis / 1000;
  deadline.tv_nsec += (kAnswerMillis % 1000) * 1000000;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  while (::sem_clockwait(&g_answered, CLOCK_MONOTONIC, &deadline) != 0) {
    if (errno == EINTR) continue;
    // A thread that ended before it ran the handler keeps no capabilities.
    if (::syscall(SYS_tgkill, ::getpid(), tid, 0) != 0 && errno == ESRCH) return base::Ok();
    return base::Fail(dropFailure(base::Error::New("thread " + std::to_string(tid) + " did not answer")));
  }
  if (const int failure = g_answer.load(); failure != 0) {
    return base::Fail(dropFailure(base::SysError(failure)));
  }
  return base::Ok();
}

}  // namespace

base::Status shedCapabilities() {
  // The bounding set belongs to a thread. This thread drops through libcap;
  // every other thread of the process is asked by a signal to make the same
  // drops in its handler, so that no thread is left that could start a
  // program with these capabilities.
  for (cap_value_t cap : kShed) {
    if (cap_drop_bound(cap) != 0) return base::Fail(dropFailure(base::LastSysError()));
  }

  static const bool initialised = ::sem_init(&g_answered, 0, 0) == 0;
  if (!initialised) return base::Fail(dropFailure(base::LastSysError()));
  const int signal = SIGRTMIN;
  struct sigaction action {
  }, previous{};
  action.sa_handler = dropOnThisThread;
  sigemptyset(&action.sa_mask);
  if (::sigaction(signal, &action, &previous) != 0) {
    return base::Fail(dropFailure(base::LastSysError()));
  }
  base::Status result = base::Ok();
  // Threads started meanwhile by a thread not yet asked inherit its full
  // set: the listing is repeated until it shows no thread not yet done.
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  std::set<pid_t> done{self};
  for (bool found = true; found && result;) {
    found = false;
    for (pid_t tid : threadIDs()) {
      if (!done.insert(tid).second) continue;
      found = true;
      result = dropOnThread(signal, tid);
      if (!result) break;
    }
  }
  // Ignoring the signal first discards one still pending for a thread that
  // did not answer, which the previous disposition might turn into an end
  // of the process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(signal, &ignore, nullptr);
  ::sigaction(signal, &previous, nullptr);
  return result;
}

}  // namespace pixtrand::cmd::sandbox
