// Child processes: the one spawner of the program (the browser launcher and
// the sandbox both start their children here).
//
// Spawn starts a program with exactly what SpawnOptions says and nothing
// else: default signal dispositions and an empty signal mask, only the three
// standard descriptors open, optionally its own process group, new user, PID
// and mount namespaces (user and group ID 0 mapped to the caller's real IDs,
// setgroups denied, all in place before the program begins), a lower CPU
// priority and a parent-death signal. Failures before the program begins are reported by
// Spawn itself ("fork/exec %s: %w", "chdir %s: %w").
//
// The parent-death signal follows the process, not the calling thread: the
// kernel sends it when the thread that created the child ends, so children
// that ask for one are created by a process-wide spawning thread that lives
// until the program exits (owned by a function-local static, joined at
// exit). A child that is still starting when its parent dies ends at once
// instead of running without the signal.
//
// A Child owns the process (through a pidfd, so a signal never reaches
// another process that got the same id) until it is reaped; a Child that
// goes unreaped kills and reaps its process. Spawn may be called from any
// thread; one Child is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

namespace pixtrand::base {

// The values of SpawnOptions' standard descriptors that are not descriptors.
inline constexpr int kInheritFd = -1;  // the caller's own
inline constexpr int kNullFd = -2;     // /dev/null

// The values of SpawnOptions::process_group that are not group ids.
inline constexpr pid_t kCallersGroup = -1;
inline constexpr pid_t kNewGroup = 0;  // a new group led by the child

struct SpawnOptions {
  // The program; a name without "/" is looked up in the directories of PATH
  // as this process sees them.
  std::string path;
  // The argument vector, its first word included.
  std::vector<std::string> args;
  // The environment; none: the caller's.
  std::optional<std::vector<std::string>> env;
  // The working directory; empty: the caller's.
  std::string dir;
  // Standard input, output and error: kInheritFd, kNullFd or a descriptor of
  // the caller, which the child gets in its place.
  int stdin_fd = kInheritFd;
  int stdout_fd = kInheritFd;
  int stderr_fd = kInheritFd;
  // kCallersGroup, kNewGroup or the id of an existing group to join.
  pid_t process_group = kCallersGroup;
  // New user, PID and mount namespaces; the child is process 1 of its PID
  // namespace.
  bool new_namespaces = false;
  // The signal the child gets when this process ends; 0 for none.
  int parent_death_signal = 0;
  // Added to the calling thread's nice value for the child, before its
  // program begins (the kernel stops at 19); 0 leaves it. The child cannot
  // take a higher priority back: it has no CAP_SYS_NICE (dropped from its
  // bounding set, so a privileged caller's child loses it at exec) and its
  // RLIMIT_NICE stops at the new value. A negative increment needs a
  // privileged caller.
  int nice_increment = 0;
  // When not -1: a descriptor of the caller to which the child writes its
  // process id and a line feed right before its program begins (after the
  // parent-death signal is armed), so that whoever reads it learns of a
  // child that may run, and of no other. (Process 1 with new_namespaces.)
  int pid_to_fd = -1;
};

class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills and reaps a process not yet reaped.
  ~Child();

  explicit operator bool() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // The pidfd: readable once the process has ended.
  int Pidfd() const { return pidfd_.get(); }
  bool Reaped() const { return reaped_; }

  // Sends sig to the process while it is not reaped; no error when it has
  // already ended.
  Status Signal(int sig) const;
  // Waits, without reaping, until the process has ended, ctx ends or the
  // deadline passes.
  Result<WaitStatus> WaitExited(const Context& ctx, std::optional<TimePoint> deadline = std::nullopt) const;
  // Waits for the process to end and reaps it; returns its wait status.
  // With reap_orphans, every other child of this process that ends meanwhile
  // is reaped too (the duty of process 1 of a PID namespace).
  int Wait(bool reap_orphans = false);

 private:
  friend struct ChildAccess;
  friend class Reaper;
  void killAndReap();

  pid_t pid_ = 0;
  Fd pidfd_;
  bool reaped_ = false;
  int status_ = 0;
};

Result<Child> Spawn(const SpawnOptions& options);

// Hands over a child that this program stops waiting for (one that may
// still run, or may not end soon: a process stuck in the kernel) to the
// process-wide reaper, which reaps it once it has ended, without killing
// it. Never blocks, never throws. The reaper's thread is owned by a
// function-local static, started on first use and joined at exit; a child
// still running then is left to the system, and so is one handed over when
// no thread can be started for the reaper (logged at WARN).
void ReapLater(Child child) noexcept;

// How a child ended, from its wait status: none for exit status 0,
// "exit status %d" or "signal: %s" (with " (core dumped)") otherwise.
Status ExitError(int wait_status);

// Where the program name is found: a name with "/" must itself be an
// executable file; any other name is looked up in the directories of PATH
// ("exec: %q: executable file not found in $PATH" when nowhere).
Result<std::string> LookPath(const std::string& name);

}  // namespace pixtrand::base
