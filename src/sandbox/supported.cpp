/*
 * Keeps the probe program's path behind a mutex and turns one run of it into a bool, whatever the
 * reason for a failure.
 */
#include "sandbox/supported.h"

#include <mutex>

#include "sandbox/process.h"

namespace pixtrand::sandbox {

namespace {

std::mutex g_mu;
std::string g_program;  // guarded by g_mu

// Copies the path out, so the lock is not held while the process runs.
std::string probeProgram() {
  std::lock_guard lock(g_mu);
  return g_program.empty() ? "/proc/self/exe" : g_program;
}

}  // namespace

void SetSupportedProgramForTesting(std::string path) {
  std::lock_guard lock(g_mu);
  g_program = std::move(path);
}

bool Supported(const base::Context& ctx) {
  ProcessOptions options;
  options.path = probeProgram();
  options.args = {options.path, "_internal_sandbox", "bootstrap", "--tmp", "/tmp", "--", "true"};
  options.null_stdin = true;
  return RunProcess(ctx, options).has_value();
}

}  // namespace pixtrand::sandbox
