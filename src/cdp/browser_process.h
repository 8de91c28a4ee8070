// BrowserProcess: one browser the launcher started, with everything that
// belongs to it: the process and its process group, the pipe of its output,
// the temporary profile directory and the directories given to remove with
// it. Close ends it and cleans up, within a deadline.
//
// The browser leads a new process group, so that helpers it starts, and
// whatever a wrapper script that does not `exec` starts beneath it
// (Debian's chromium-headless-shell), can be ended together. Close ends the
// group with SIGKILL; with a stop grace (the sandbox's bootstrap, which
// removes its temporary root when terminated) it sends SIGTERM first and
// SIGKILL to the group only when the grace has passed, logging that
// ("browser did not stop within its grace", with its process id). It then
// waits until no process of the group is left (no sleep), reaps the
// browser, removes the directories (a failure is reported once,
// base/cleanup_failures.h) and ends the guard.
//
// Every wait of Close ends at its deadline. A browser whose group has not
// gone by then (a process stuck in the kernel, or one frozen while its
// grace runs) is logged at ERROR ("browser did not end within the teardown
// limit", with its process id), counted as a clean-up failure and left to
// its guard, which ends the group and removes the directories as it would
// had this program died; the process is reaped later (base::ReapLater).
//
// The same happens when this program dies by any means, SIGKILL included.
// The browser gets a parent-death signal (SIGKILL, or SIGTERM with a stop
// grace), which reaches only the started process; and a guard, a small shell
// started first, waits for the end of a pipe whose other end only this
// program holds. The browser writes its process id into that pipe before
// its program begins, so the guard knows every browser that may run. When
// this program ends, or Close gives the browser up, the pipe closes and the
// guard ends the group as Close would (with the grace, polling a tenth of a
// second at a time) and removes the directories. Close ends the guard
// otherwise.
//
// Owned by the launcher. Kill may be called from any thread at any time
// (a scope's end): it only sends signals. ReadAddress is for the thread
// that started the browser. Close may be called from any thread, any number
// of times; no lock is held across any of its waits.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/fd.h"
#include "base/notification.h"
#include "base/process.h"
#include "base/temp_dir.h"

namespace pixtrand::cdp {

// The longest a browser's end may take when its owner gives no deadline of
// its own (a destructor, the end operation of a browsing context), and the
// rendering service's default. A browser ends in milliseconds when it is
// killed, and within its stop grace (2 s for the sandbox) when it is asked
// to; the rest is room for a machine under load.
inline constexpr base::Duration kTeardownLimit = std::chrono::seconds(10);

class BrowserProcess {
 public:
  struct Plan {
    std::string path;
    std::vector<std::string> args;                // after the program name
    std::optional<std::vector<std::string>> env;  // none: ours
    base::TempDir profile;                        // removed at the end; may hold none
    std::vector<std::string> removeAfterExit;     // removed at the end as well
    base::Duration stopGrace{};                   // zero: SIGKILL at once
    bool deathSignal = true;                      // false: no parent-death signal
    int nice = 0;                                 // added to our nice value for the browser
  };

  // Starts the browser (and, for a plain launch, its guard).
  static base::Result<std::unique_ptr<BrowserProcess>> Start(Plan plan);
  // Closes within kTeardownLimit, unless Close ran.
  ~BrowserProcess();
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;

  // The browser's process id (the started process).
  pid_t Pid() const { return pid_; }

  // Reads the browser's output until the line that begins with "DevTools
  // listening on" and returns the rest of it without surrounding white
  // space; the reading end is closed then. Fails with ctx's error when ctx
  // ends first, with ErrWSURLTimeout when the timeout passes first, and with
  // "chrome failed to start:\n" and the lines read when the output ends (or
  // the browser exits) first.
  base::Result<std::string> ReadAddress(const base::Context& ctx, base::Duration timeout);

  // Asks the browser to end (SIGTERM with a stop grace, else SIGKILL to its
  // group) and returns at once; nothing once Close has begun.
  void Kill() noexcept;
  // Ends the browser as described above and cleans up. True when it is
  // gone and cleaned up; false when it was left to its guard at deadline
  // (or, for a later call, when the first has not finished by deadline).
  bool Close(base::TimePoint deadline);

 private:
  BrowserProcess() = default;
  // Close's steps, on the one closing thread.
  bool end(base::TimePoint deadline);
  void handOver();
  void finish();

  pid_t pid_ = 0;
  base::Duration stopGrace_{};
  std::mutex mu_;  // guards closing_ against Kill; held only to send a signal
  bool closing_ = false;
  std::atomic<bool> cleanedUp_{false};
  base::Notification closed_;
  // Touched by the closing thread only, once closing_ is set (and before,
  // by Start, ReadAddress and Kill's signal under mu_).
  base::Child guard_;
  base::Fd guardLine_;   // the end of the guard's pipe that only we hold
  base::Child browser_;  // leads the group
  base::Fd output_;
  base::TempDir profile_;
  std::vector<std::string> removeAfterExit_;
};

// The launcher's error when the address does not come in time.
extern const base::Error ErrWSURLTimeout;

}  // namespace pixtrand::cdp
