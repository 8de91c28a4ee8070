// BrowserService::GetVersion: the browser's version, asked of its executable
// ("<path> --version") at every call.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/fd.h"
#include "base/process.h"
#include "base/text.h"
#include "service/browser_service.h"
#include "traces/tracer_lookup.h"

namespace pixtrand::service {
namespace {

// The most output kept: a version is one short line.
constexpr size_t kMaxVersionOutput = 64 * 1024;

// Runs path --version directly (no sandbox, no switches, the service's own
// environment) and returns its standard output. Ends the program (its whole
// process group: the Debian chromium is a shell script) when ctx ends.
base::Result<std::string> versionOutput(const base::Context& ctx, const std::string& path) {
  auto pipe = base::Pipe();
  if (!pipe) return base::Fail(pipe.error());
  auto child = base::Spawn(base::SpawnOptions{
      .path = path,
      .args = {path, "--version"},
      .stdin_fd = base::kNullFd,
      .stdout_fd = pipe->write.get(),
      .stderr_fd = base::kNullFd,
      .process_group = base::kNewGroup,
      .parent_death_signal = SIGKILL,
  });
  pipe->write.reset();
  if (!child) return base::Fail(child.error());
  // On every way out before it was reaped: its group goes (the Child then
  // reaps it).
  struct groupKill {
    base::Child& c;
    ~groupKill() {
      if (!c.Reaped()) ::kill(-c.Pid(), SIGKILL);
    }
  } killer{*child};

  std::string out;
  char buf[4096];
  for (;;) {
    auto ready = base::WaitReadable(ctx, pipe->read.get());
    if (!ready) return base::Fail(ready.error());
    if (*ready == base::WaitStatus::kDone) return base::Fail(ctx.Err());
    const ssize_t n = ::read(pipe->read.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(std::string("read version output: ") + std::strerror(errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxVersionOutput) return base::Fail("version output longer than 64 KiB");
  }
  // The output has ended; so, as a rule, has the program.
  auto exited = child->WaitExited(ctx);
  if (!exited) return base::Fail(exited.error());
  if (*exited == base::WaitStatus::kDone) return base::Fail(ctx.Err());
  if (auto st = base::ExitError(child->Wait()); !st) return base::Fail(st.error());
  return out;
}

}  // namespace

base::Result<std::string> BrowserService::GetVersion(const base::Context& ctx) const {
  auto [sctx, span] =
      traces::TracerFromContext(ctx, traces::kServiceTracerName)->Start(ctx, "BrowserService.GetVersion");
  const auto start = base::Clock::now();
  auto out = versionOutput(sctx, cfg_.Path);
  if (!out) return base::Fail(base::Error::Wrap("failed to get version of browser", out.error()));
  metrics_->browser_get_version_duration.Observe(
      std::chrono::duration<double>(base::Clock::now() - start).count());
  return std::string(base::TrimSpace(*out));
}

}  // namespace pixtrand::service
