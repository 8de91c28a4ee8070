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
