/*
 * Works out a worker-thread count from cgroup limits or the environment and passes it to
 * base::SetWorkerThreads. SetWorkerThreadsFromQuota looks at the environment first and reads the
 * cgroup files through CPUQuota just when the variable is unset. CPUQuota tries v2, then v1, and
 * uses 0 for "no limit", which the caller takes as leave the count alone. Malformed text is an
 * error at either stage, and the count is then not touched.
 */
#include "cmd/maxprocs.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "base/text.h"
#include "base/workers.h"

namespace pixtrand::cmd {
namespace {

bool readFile(const std::string& path, std::string* out) {
  std::ifstream in(path);
  if (!in) return false;
  std::stringstream ss;
  // The text is trimmed below because parseInt accepts no trailing newline.
  ss << in.rdbuf();
  *out = std::string(base::TrimSpace(ss.str()));
  return true;
}

bool parseInt(std::string_view s, long long* v) {
  auto res = std::from_chars(s.data(), s.data() + s.size(), *v);
  // The whole text must be a number: "7x", an empty string and a value too large for long long are
  // all refused.
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

}  // namespace

base::Result<double> CPUQuota(const std::string& cgroup_root) {
  std::string text;
  if (readFile(cgroup_root + "/cpu.max", &text)) {  // cgroup v2: "<quota|max> <period>"
    const auto parts = base::Split(text, ' ');
    if (parts.size() != 2) return base::Fail("unexpected cpu.max contents " + base::Quote(text));
    // "max" stands where the quota would be, so it is handled before parseInt, which would refuse
    // it.
    if (parts[0] == "max") return 0.0;
    long long quota = 0, period = 0;
    if (!parseInt(parts[0], &quota) || !parseInt(parts[1], &period) || period <= 0) {
      return base::Fail("unexpected cpu.max contents " + base::Quote(text));
    }
    return static_cast<double>(quota) / static_cast<double>(period);
  }
  std::string quota_text, period_text;
  // Both files must be readable; with just one of them the result is 0, as with no cgroup files.
  if (readFile(cgroup_root + "/cpu/cpu.cfs_quota_us", &quota_text) &&
      readFile(cgroup_root + "/cpu/cpu.cfs_period_us", &period_text)) {  // cgroup v1
    long long quota = 0, period = 0;
    if (!parseInt(quota_text, &quota) || !parseInt(period_text, &period) || period <= 0) {
      return base::Fail("unexpected cpu.cfs_quota_us/cpu.cfs_period_us contents");
    }
    // A negative v1 quota, such as -1, means unlimited.
    if (quota < 0) return 0.0;
    return static_cast<double>(quota) / static_cast<double>(period);
  }
  return 0.0;
}

base::Status SetWorkerThreadsFromQuota(const std::function<void(const std::string&)>& logf,
                                       const std::string& cgroup_root) {
  if (const char* env = std::getenv(kWorkerThreadsEnv); env != nullptr) {
    long long n = 0;
    // An explicit 1 is accepted here, since the minimum of two applies to the quota path alone.
    if (!parseInt(env, &n) || n < 1 || n > 1024) {
      return base::Fail(std::string("invalid ") + kWorkerThreadsEnv + " " + base::Quote(env));
    }
    base::SetWorkerThreads(static_cast<int>(n));
    logf("maxprocs: honoring " + std::string(kWorkerThreadsEnv) + "=" + env + " as set in environment");
    return base::Ok();
  }
  auto quota = CPUQuota(cgroup_root);
  if (!quota) return base::Fail(quota.error());
  if (*quota <= 0) {
    logf("maxprocs: leaving worker threads at " + std::to_string(base::WorkerThreads()) +
         ": CPU quota undefined");
    return base::Ok();
  }
  // A quota of 3.7 gives 3 threads; 0.5 rounds down to 0 and is raised to 2.
  const int n = std::max(2, static_cast<int>(std::floor(*quota)));
  base::SetWorkerThreads(n);
  logf("maxprocs: updating worker threads to " + std::to_string(n) + ": determined from CPU quota");
  return base::Ok();
}

void maxProcsLog(const std::string& message) { base::log::Debug(message, {{"component", "maxprocs"}}); }

}  // namespace pixtrand::cmd
