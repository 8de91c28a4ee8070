/*
 * Runs a test body in a forked child and carries its text back through a pipe. The child points
 * g_out_fd at the write end, logs to the same descriptor, enters the namespaces and runs the body;
 * the parent reads to end of file and then collects the exit status.
 */
#include "sandbox/ns_test_util.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "base/log.h"

namespace pixtrand::sandbox::testing {

namespace {

// Set in the child of RunInNamespaces; elsewhere it stays -1, so writes fail and Emit's text is
// dropped.
int g_out_fd = -1;

void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

bool writeFile(const std::string& path, const std::string& content) {
  std::ofstream f(path);
  f << content;
  // The text may sit in the stream's buffer until close, so a refusal by the kernel may show only
  // afterwards.
  f.close();
  return !f.fail();
}

}  // namespace

bool EnterUserAndMountNamespaces(int extra_flags) {
  // The IDs are read before unshare, because the new user namespace has no mapping yet; for user
  // 1000 the uid_map line is "0 1000 1".
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | extra_flags) != 0) return false;
  // An unprivileged process may write gid_map only after setgroups is denied, so this order
  // matters.
  return writeFile("/proc/self/setgroups", "deny") &&
         writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") &&
         writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
}

void Emit(const std::string& line) { writeAll(g_out_fd, line + "\n"); }

bool UserNamespacesAvailable(std::string* reason) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(EnterUserAndMountNamespaces() ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!ok && reason) *reason = "this machine refuses unprivileged user namespaces";
  return ok;
}

ChildResult RunInNamespaces(bool new_pid_namespace, const std::function<int()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    g_out_fd = fds[1];
    auto sink = std::make_shared<base::log::Sink>(
        [](std::string_view line) { writeAll(g_out_fd, std::string(line)); });
    base::log::SetDefault(
        base::log::Logger(std::make_shared<base::log::TextHandler>(sink, base::log::Level::kDebug, false)));
    if (!EnterUserAndMountNamespaces(new_pid_namespace ? CLONE_NEWPID : 0)) {
      Emit("cannot enter namespaces");
      ::_exit(100);
    }
    if (!new_pid_namespace) ::_exit(body());
    // unshare(CLONE_NEWPID) moves only later children, not the caller, so another fork is needed
    // for the body.
    const pid_t init = ::fork();  // process 1 of the new PID namespace
    if (init == 0) ::_exit(body());
    int status = 0;
    ::waitpid(init, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 101);
  }
  ::close(fds[1]);
  ChildResult result;
  char buf[4096];
  // End of file needs every write end closed, the parent's own included; reading before waitpid
  // keeps a child from blocking on a full pipe.
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

namespace {

base::TempDir makeTempDir() {
  auto dir = base::TempDir::Make("pixtrand-sandbox-test-");
  if (!dir) throw std::runtime_error(dir.error().Message());
  return std::move(*dir);
}

}  // namespace

TempDir::TempDir() : base::TempDir(makeTempDir()) {}

}  // namespace pixtrand::sandbox::testing
