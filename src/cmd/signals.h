// SignalScope: the run scope that the first SIGINT or SIGTERM cancels.
//
// Installs handlers that forward the signals to a watcher thread through a
// pipe; the first signal cancels the scope, later ones are swallowed until the
// SignalScope is destroyed, which restores the default dispositions and joins
// the watcher. Handlers (not a blocked signal mask) are used on purpose: a
// mask would be inherited by every browser the service starts. One per
// process; created and destroyed on the main thread.
#pragma once

#include <thread>

#include "base/context.h"

namespace pixtrand::cmd {

// Makes SIGPIPE harmless for the whole process: a write to a pipe or socket
// whose reader has gone fails with EPIPE instead of ending the process (a log
// reader that exits, a client that disconnects). A handler that does nothing
// is installed rather than SIG_IGN, so that programs the service starts (the
// browser) begin with the default disposition again. Called once on the main
// thread before anything else runs.
void IgnoreBrokenPipes();

class SignalScope {
 public:
  explicit SignalScope(const base::Context& parent);
  ~SignalScope();
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;

  const base::Context& ctx() const { return scope_.ctx; }

 private:
  base::CancelScope scope_;
  int pipe_[2] = {-1, -1};
  std::jthread watcher_;
};

}  // namespace pixtrand::cmd
