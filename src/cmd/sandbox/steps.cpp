// The three steps of the sandbox: supported, run and bootstrap.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/log.h"
#include "base/syserror.h"
#include "base/temp_dir.h"
#include "base/text.h"
#include "cmd/sandbox/sandbox_cmd.h"
#include "sandbox/fs.h"
#include "sandbox/process.h"
#include "sandbox/supported.h"

namespace pixtrand::cmd::sandbox {

using base::Error;
using base::Fail;
using base::LastSysError;
using pixtrand::sandbox::BindMount;
using pixtrand::sandbox::ProcessOptions;

namespace {

constexpr const char* kSelf = "/proc/self/exe";
// Where bootstrap makes its root (service/launch_options.h names it too).
constexpr const char* kRootParentVariable = "PIXTRAND_SANDBOX_ROOT_PARENT";

}  // namespace

base::Status runSupported(const base::Context& ctx) {
  if (!pixtrand::sandbox::Supported(ctx)) return Fail("sandboxing is not supported in this environment");
  return base::Ok();
}

base::Status checkStartedByBootstrap() {
  constexpr const char* kRefusal = "refusing to run the sandbox outside the namespaces made by bootstrap: ";
  if (::getpid() != 1) return Fail(std::string(kRefusal) + "not process 1 of a new PID namespace");
  // The initial user namespace maps every ID onto itself.
  std::ifstream uid_map("/proc/self/uid_map");
  long inside = -1, outside = -1, count = -1;
  uid_map >> inside >> outside >> count;
  // The initial namespace reads "0 0 4294967295", 2^32 - 1 IDs from 0 onto 0. A map such as "0
  // 1000 1" differs and passes. The process ID alone would not do, since the first process of the
  // host is number 1 as well.
  if (inside == 0 && outside == 0 && count == 4294967295L) {
    return Fail(std::string(kRefusal) + "not in a new user namespace");
  }
  return base::Ok();
}

base::Status runSandboxed(const base::Context& ctx, const RunFlags& flags) {
  const base::log::Logger logger = base::log::Default();
  base::Context scope = ctx;
  if (auto adopted = adoptTrace(ctx, flags.trace); adopted) {
    scope = *adopted;
  } else {
    // The trace ID only marks log lines, so a bad one costs a warning and scope stays ctx.
    logger.Warn(ctx, "failed to adopt trace", {{"error", adopted.error().Message()}});
  }

  std::vector<BindMount> mounts;
  for (const std::string& item : flags.mount) {
    auto mount = parseBindMount(item);
    if (!mount) return Fail(Error::Wrap("invalid --mount value " + base::Quote(item), mount.error()));
    mounts.push_back(*mount);
  }
  // The one mount that is always present and writable; it also backs the default of --cwd, /tmp.
  mounts.push_back(BindMount{flags.tmp, "/tmp", true});

  if (flags.command.empty()) return Fail("no command specified to run in sandbox");
  // The last gate before anything is changed: the steps above only read the options, SetupFS below
  // mounts.
  if (auto inside = checkStartedByBootstrap(); !inside) return inside;

  char cwd[PATH_MAX];
  // bootstrap hands over the new root as the working directory, not as an option, so it is read
  // before SetupFS changes the view.
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    return Fail(Error::Wrap("failed to get current working directory", LastSysError()));
  }
  if (auto view = pixtrand::sandbox::SetupFS(scope, cwd, mounts); !view) {
    return Fail(Error::Wrap("failed to setup sandbox filesystem", view.error()));
  }
  // After SetupFS, which needs these capabilities, and before RunProcess, because the bounding set
  // limits what a program can gain when it is executed.
  if (auto shed = shedCapabilities(); !shed) {
    logger.Warn(scope, "failed to shed capabilities", {{"error", shed.error().Message()}});
  }

  ProcessOptions command;
  command.path = flags.command.front();
  command.args = flags.command;
  command.dir = flags.cwd;
  command.parent_death_signal = SIGKILL;
  command.reap_orphans = true;  // run is process 1 of the namespace
  return pixtrand::sandbox::RunProcess(scope, command);
}

base::Status runBootstrap(const base::Context& ctx, const std::vector<std::string>& args) {
  // The launcher names where the root goes (the render's own directory,
  // which goes with the browser on every way out); without it, the
  // temporary location.
  const char* parent = std::getenv(kRootParentVariable);
  auto made = parent == nullptr || *parent == '\0' ? base::TempDir::Make("pixtrand-sandbox-")
                                                   : base::TempDir::MakeIn(parent, "pixtrand-sandbox-");
  if (!made) return Fail(Error::Wrap("failed to create temp dir", made.error()));
  // Removed when it goes, on every way out (a failure to remove it is
  // reported then): the end of run, a failure, or the end of this command's
  // scope (SIGTERM, or the launcher's parent-death signal), which kills run
  // first.
  const base::TempDir root = std::move(*made);

  ProcessOptions run;
  run.path = kSelf;
  run.args = {kSelf, "_internal_sandbox", "run"};
  run.args.insert(run.args.end(), args.begin(), args.end());
  run.dir = root.path();
  run.new_namespaces = true;
  run.parent_death_signal = SIGKILL;
  return pixtrand::sandbox::RunProcess(ctx, run);
}

}  // namespace pixtrand::cmd::sandbox
