// The hidden `_internal_sandbox` command: runs a command (the browser) in new
// user, PID and mount namespaces with a file-system view of its own.
//
// Three processes take part: `bootstrap` (started by the browser launcher)
// makes a temporary root directory and starts `run` in the new namespaces;
// `run`, process 1 there, builds the view (sandbox::SetupFS), sheds the
// capabilities that could undo it and starts the command. `supported` asks
// whether all this works here. Built once on the main thread.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/subcommand.h"
#include "sandbox/bind_mount.h"

namespace pixtrand::cmd::sandbox {

// Declares `_internal_sandbox` (hidden from help) with its subcommands
// `supported`, `run` and `bootstrap` under root.
Subcommand NewCmd(CLI::App& root);

// The options of `run`.
struct RunFlags {
  std::vector<std::string> mount;
  std::string cwd = "/tmp";
  std::string trace;
  std::string tmp;
  std::vector<std::string> command;  // what follows "--"
};

// Parses host_path:container_path(:rw) into a bind mount.
base::Result<pixtrand::sandbox::BindMount> parseBindMount(std::string_view text);

// A child of ctx whose log lines carry the trace ID written as 32 lowercase
// hexadecimal digits; the empty text gives ctx back unchanged. On error ctx
// is the scope to go on with.
base::Result<base::Context> adoptTrace(const base::Context& ctx, std::string_view trace_id);

// Drops CAP_SYS_CHROOT, CAP_SYS_ADMIN and CAP_SETPCAP, in this order, from the
// capability bounding set of every thread of the process. The other threads
// make the drops in the handler of a real-time signal (SIGRTMIN), whose
// disposition is restored afterwards; a thread that does not answer within
// two seconds fails the drop. Call from one thread at a time.
base::Status shedCapabilities();

// The steps, as the subcommands run them.
base::Status runSupported(const base::Context& ctx);
base::Status runSandboxed(const base::Context& ctx, const RunFlags& flags);
base::Status runBootstrap(const base::Context& ctx, const std::vector<std::string>& args);

// Refuses unless the calling process is process 1 of a PID namespace of its
// own inside a user namespace of its own, as bootstrap starts run: only there
// may run mount and change its root without touching the host.
base::Status checkStartedByBootstrap();

}  // namespace pixtrand::cmd::sandbox
