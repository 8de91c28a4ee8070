// The three steps of the sandbox: supported, run and bootstrap.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/defer.h"
#include "base/log.h"
#include "base/text.h"
#include "cmd/sandbox/sandbox_cmd.h"
#include "sandbox/fs.h"
#include "sandbox/process.h"
#include "sandbox/supported.h"
#include "sandbox/syserror.h"

namespace pixtrand::cmd::sandbox {

using base::Error;
using base::Fail;
using pixtrand::sandbox::BindMount;
using pixtrand::sandbox::LastSysError;
using pixtrand::sandbox::ProcessOptions;

namespace {

constexpr const char* kSelf = "/proc/self/exe";

// Removes path and everything below it without leaving its file system, so
// a mount point that is still mounted is never descended into.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

base::Status removeTree(const std::string& path) {
  ::nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return Fail("failed to remove " + base::Quote(path));
  return base::Ok();
}

std::string tempDirectory() {
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && *env != '\0' ? env : "/tmp";
}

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
    logger.Warn(ctx, "failed to adopt trace", {{"error", adopted.error().Message()}});
  }

  std::vector<BindMount> mounts;
  for (const std::string& item : flags.mount) {
    auto mount = parseBindMount(item);
    if (!mount) return Fail(Error::Wrap("invalid --mount value " + base::Quote(item), mount.error()));
    mounts.push_back(*mount);
  }
  mounts.push_back(BindMount{flags.tmp, "/tmp", true});

  if (flags.command.empty()) return Fail("no command specified to run in sandbox");
  if (auto inside = checkStartedByBootstrap(); !inside) return inside;

  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    return Fail(Error::Wrap("failed to get current working directory", LastSysError()));
  }
  if (auto view = pixtrand::sandbox::SetupFS(scope, cwd, mounts); !view) {
    return Fail(Error::Wrap("failed to setup sandbox filesystem", view.error()));
  }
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
  std::string root = tempDirectory() + "/pixtrand-sandbox-XXXXXX";
  if (::mkdtemp(root.data()) == nullptr) {
    return Fail(Error::Wrap("failed to create temp dir", LastSysError()));
  }
  base::Defer remove_root([&] {
    if (auto removed = removeTree(root); !removed) {
      base::log::Default().Warn(ctx, "failed to remove sandbox root", {{"error", removed.error().Message()}});
    }
  });

  ProcessOptions run;
  run.path = kSelf;
  run.args = {kSelf, "_internal_sandbox", "run"};
  run.args.insert(run.args.end(), args.begin(), args.end());
  run.dir = root;
  run.new_namespaces = true;
  run.parent_death_signal = SIGKILL;
  return pixtrand::sandbox::RunProcess(ctx, run);
}

}  // namespace pixtrand::cmd::sandbox
