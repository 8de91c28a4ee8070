/*
 * Spawns the child, kills it if the context ends during the wait, and turns its wait status into a
 * Status.
 */
#include "sandbox/process.h"

#include "base/process.h"

namespace pixtrand::sandbox {

base::Status RunProcess(const base::Context& ctx, const ProcessOptions& options) {
  if (ctx.Done()) return base::Fail(ctx.Err());
  auto child = base::Spawn({
      .path = options.path,
      .args = options.args,
      .dir = options.dir,
      .stdin_fd = options.null_stdin ? base::kNullFd : base::kInheritFd,
      .new_namespaces = options.new_namespaces,
      .parent_death_signal = options.parent_death_signal,
  });
  if (!child) return base::Fail(child.error());
  int status = 0;
  {
    base::DoneCallback killOnDone(ctx, [&child] { (void)child->Signal(SIGKILL); });
    status = child->Wait(options.reap_orphans);
  }
  auto result = base::ExitError(status);
  // A child that succeeded counts as success even if the context ended meanwhile; the context's
  // error replaces only a failure.
  if (!result && ctx.Done()) return base::Fail(ctx.Err());
  return result;
}

}  // namespace pixtrand::sandbox
