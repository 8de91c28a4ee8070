// BrowserProcess: one browser the launcher started, with everything that
// belongs to it: the process and its process group, the pipe of its output,
// the temporary profile directory and the directories given to remove with
// it. Finish (or the destructor) ends it and cleans up on every way out.
//
// The browser leads a new process group, so that helpers it starts, and
// whatever a wrapper script that does not `exec` starts beneath it
// (Debian's chromium-headless-shell), can be ended together. Finish ends the
// group with SIGKILL; with a stop grace (the sandbox's bootstrap, which
// removes its temporary root when terminated) it sends SIGTERM first and
// SIGKILL only when the grace has passed. It then waits until no process of
// the group is left (no sleep), reaps the browser and removes the
// directories.
//
// The same happens when this program dies by any means, SIGKILL included.
// The browser gets a parent-death signal (SIGKILL, or SIGTERM with a stop
// grace), which reaches only the started process; and a guard, a small shell
// started first, waits for the end of a pipe whose other end only this
// program holds. The browser writes its process id into that pipe before
// its program begins, so the guard knows every browser that may run. When
// this program ends, the kernel closes the pipe and the guard ends the
// group as Finish would (with the grace, polling a tenth of a second at a
// time) and removes the directories. Finish ends the guard first.
//
// Owned by the launcher; Kill may be called from any thread (a scope's end),
// the rest from one thread at a time.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/fd.h"
#include "base/process.h"
#include "base/temp_dir.h"

namespace pixtrand::cdp {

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
  };

  // Starts the browser (and, for a plain launch, its guard).
  static base::Result<std::unique_ptr<BrowserProcess>> Start(Plan plan);
  ~BrowserProcess();
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;

  // The browser's process id (the started process).
  pid_t Pid() const { return browser_.Pid(); }

  // Reads the browser's output until the line that begins with "DevTools
  // listening on" and returns the rest of it without surrounding white
  // space; the reading end is closed then. Fails with ctx's error when ctx
  // ends first, with ErrWSURLTimeout when the timeout passes first, and with
  // "chrome failed to start:\n" and the lines read when the output ends (or
  // the browser exits) first.
  base::Result<std::string> ReadAddress(const base::Context& ctx, base::Duration timeout);

  // Asks the browser to end (SIGTERM with a stop grace, else SIGKILL to its
  // group) and returns at once; nothing once Finish has run.
  void Kill();
  // Ends the browser as described above and cleans up; idempotent.
  void Finish();

 private:
  BrowserProcess() = default;

  std::mutex mu_;  // serialises Kill and Finish
  bool finished_ = false;
  base::Duration stopGrace_{};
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
