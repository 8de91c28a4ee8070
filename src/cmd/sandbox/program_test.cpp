// Tests of the real program's sandbox command in real namespaces. They run
// the pixtrand executable built beside this test.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

const char* program() {
  const char* env = std::getenv("PIXTRAND_PROGRAM");
  return env != nullptr ? env : PIXTRAND_PROGRAM;
}

struct Outcome {
  int status = -1;     // exit status, -1 when killed by a signal
  std::string output;  // standard output and standard error, interleaved
};

// Starts argv with extra environment entries; output goes to a pipe.
pid_t start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            int* out_fd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, STDIN_FILENO);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  *out_fd = fds[0];
  return pid;
}

Outcome finish(pid_t pid, int out_fd) {
  Outcome o;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out_fd, buf, sizeof buf)) > 0) o.output.append(buf, static_cast<size_t>(n));
  ::close(out_fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) o.status = WEXITSTATUS(status);
  return o;
}

Outcome runProgram(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
  args.insert(args.begin(), program());
  int out_fd = -1;
  const pid_t pid = start(args, env, &out_fd);
  return finish(pid, out_fd);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Each line "key=value" of text.
std::map<std::string, std::string> keyValues(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

pixtrand::base::TempDir makeTempDir() {
  auto dir = pixtrand::base::TempDir::Make("pixtrand-program-test-");
  if (!dir) throw std::runtime_error(dir.error().Message());
  return std::move(*dir);
}

class TempDir : public pixtrand::base::TempDir {
 public:
  TempDir() : pixtrand::base::TempDir(makeTempDir()) {}
  bool empty() const { return fs::is_empty(path()); }
};

class ProgramSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(program())) << "build the pixtrand program first: " << program();
    // Where the machine refuses user namespaces, there is nothing to test.
    const Outcome probe = runProgram({"_internal_sandbox", "supported"});
    if (probe.status != 0) {
      GTEST_SKIP() << "unprivileged user namespaces are refused here: " << probe.output;
    }
  }

  // Runs bootstrap with TMPDIR pointing at a directory of the test, so the
  // temporary root can be seen.
  Outcome bootstrap(std::vector<std::string> args) {
    args.insert(args.begin(), {"_internal_sandbox", "bootstrap"});
    return runProgram(args, {{"TMPDIR", roots_.path()}});
  }

  TempDir roots_;  // TMPDIR of bootstrap
  TempDir tmp_;    // the sandbox's /tmp
};

constexpr const char* kViewScript = R"SH(
for p in /root /run /sys /mnt /work /.old_root; do
  if [ -e "$p" ]; then echo "$p=present"; else echo "$p=absent"; fi
done
echo "pid=$$"
echo "ppid=$PPID"
echo "pids=$(cd /proc && echo [0-9]*)"
echo "init=$(tr '\0' ' ' < /proc/1/cmdline)"
echo "bin=$(readlink /bin || echo dir)"
echo "lib=$(readlink /lib || echo dir)"
echo "cwd=$(pwd)"
echo "uid=$(id -u)"
for d in /usr /etc; do
  if touch "$d/.pixtrand-sandbox-probe" 2>/dev/null; then
    rm -f "$d/.pixtrand-sandbox-probe"; echo "$d=writable"
  else
    echo "$d=read-only"
  fi
done
echo "capbnd=$(sed -n 's/^CapBnd:[[:space:]]*//p' /proc/self/status)"
echo written > /tmp/from-inside
echo "shm_kb=$(df -k /dev/shm | awk 'NR == 2 { print $2 }')"
if echo x > "/dev/shm/$PROBE"; then echo shm=writable; else echo shm=refused; fi
)SH";

TEST_F(ProgramSandboxTest, CommandSeesOnlyTheSandboxView) {
  const std::string probe = "pixtrand-view-probe-" + std::to_string(::getpid());
  const Outcome o = bootstrap({"--tmp", tmp_.path(), "--", "sh", "-c",
                               "exec > /tmp/view\nPROBE=" + probe + "\n" + std::string(kViewScript)});
  ASSERT_EQ(o.status, 0) << o.output;
  auto view = keyValues(readFile(tmp_.path() + "/view"));
  if (fs::is_directory("/dev/shm")) {
    // The view's /dev/shm is a small one of its own.
    EXPECT_EQ(view["shm"], "writable");
    EXPECT_EQ(view["shm_kb"], "65536");
    EXPECT_FALSE(fs::exists("/dev/shm/" + probe));
  }

  for (const char* p : {"/root", "/run", "/sys", "/mnt", "/work", "/.old_root"})
    EXPECT_EQ(view[p], "absent") << p;
  // The command is a child of run, process 1 of a new PID namespace, and
  // the fresh /proc shows no process of the host.
  EXPECT_EQ(view["ppid"], "1");
  EXPECT_THAT(view["init"], HasSubstr("_internal_sandbox run --tmp " + tmp_.path() + " -- sh -c"));
  std::istringstream pids(view["pids"]);
  for (int pid; pids >> pid;) EXPECT_LT(pid, 20) << view["pids"];
  EXPECT_EQ(view["cwd"], "/tmp");
  EXPECT_EQ(view["uid"], "0");
  // Links among the base directories look as on the host.
  const auto hostLink = [](const char* p) {
    return fs::is_symlink(p) ? fs::read_symlink(p).string() : "dir";
  };
  EXPECT_EQ(view["bin"], hostLink("/bin"));
  EXPECT_EQ(view["lib"], hostLink("/lib"));
  EXPECT_EQ(view["/usr"], "read-only");
  EXPECT_EQ(view["/etc"], "read-only");
  EXPECT_EQ(readFile(tmp_.path() + "/from-inside"), "written\n");

  const uint64_t bounding = std::stoull(view["capbnd"], nullptr, 16);
  EXPECT_EQ(bounding & (1ull << 21), 0u) << "CAP_SYS_ADMIN";
  EXPECT_EQ(bounding & (1ull << 18), 0u) << "CAP_SYS_CHROOT";
  EXPECT_EQ(bounding & (1ull << 8), 0u) << "CAP_SETPCAP";
  EXPECT_NE(bounding & 1ull, 0u) << "CAP_CHOWN stays";

  EXPECT_TRUE(roots_.empty()) << "the temporary root is removed";
}

TEST_F(ProgramSandboxTest, CallersMountsKeepTheirAccess) {
  TempDir data;
  std::ofstream(data.path() + "/config") << "setting\n";
  ::chmod((data.path() + "/config").c_str(), 0640);
  fs::create_directory(data.path() + "/out");
  const Outcome o =
      bootstrap({"--tmp", tmp_.path(), "--mount", data.path() + "/config:/srv/app/config", "--mount",
                 data.path() + "/out:/data:rw", "--", "sh", "-c",
                 "cat /srv/app/config > /data/copy; "
                 "if echo x >> /srv/app/config; then echo writable; else echo read-only; fi > /data/ro; "
                 "stat -c %a /srv/app/config > /data/mode"});
  ASSERT_EQ(o.status, 0) << o.output;
  EXPECT_EQ(readFile(data.path() + "/out/copy"), "setting\n");
  EXPECT_EQ(readFile(data.path() + "/out/ro"), "read-only\n");
  EXPECT_EQ(readFile(data.path() + "/out/mode"), "640\n");
  EXPECT_EQ(readFile(data.path() + "/config"), "setting\n");
}

// Runs script with sh in a mount namespace of the test's own (root only),
// with TMPDIR pointing at the test's directory for temporary roots.
Outcome inOwnMountNamespace(const std::string& script, const std::string& tmpdir) {
  int out_fd = -1;
  const pid_t pid =
      start({"/usr/bin/unshare", "--mount", "/bin/sh", "-c", script}, {{"TMPDIR", tmpdir}}, &out_fd);
  return finish(pid, out_fd);
}

// Writes a line "name=ok" or "name=refused" after trying to append to path.
std::string tryAppend(const std::string& name, const std::string& path) {
  return "if echo x >> " + path + " 2>/dev/null; then echo " + name + "=ok; else echo " + name +
         "=refused; fi; ";
}

TEST_F(ProgramSandboxTest, MountsNestedInReadOnlyMountsRefuseWrites) {
  // As in a container, where /etc/hostname and volumes are mounts of their
  // own: a file bound over /etc/hostname, and a directory given with
  // --mount that holds a bind mount. /dev/shm is writable for the browser's
  // shared memory, but it is the sandbox's own: nothing reaches the host's.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to make a mount namespace without a user namespace";
  TempDir data;
  std::ofstream(data.path() + "/hostname") << "host\n";
  fs::create_directories(data.path() + "/volume/inner");
  fs::create_directories(data.path() + "/inner-source");
  std::ofstream(data.path() + "/inner-source/file") << "inner\n";
  std::ofstream(data.path() + "/volume/file") << "outer\n";
  const std::string shm = "/dev/shm/pixtrand-program-test-" + std::to_string(::getpid());
  const std::string inside = "exec > /tmp/result; " + tryAppend("hostname", "/etc/hostname") +
                             tryAppend("inner", "/srv/volume/inner/file") +
                             tryAppend("outer", "/srv/volume/file") + tryAppend("tmp", "/tmp/file") +
                             tryAppend("shm", shm);
  const std::string script = "mount --bind " + data.path() + "/hostname /etc/hostname && mount --bind " +
                             data.path() + "/inner-source " + data.path() + "/volume/inner && exec " +
                             program() + " _internal_sandbox bootstrap --tmp " + tmp_.path() + " --mount " +
                             data.path() + "/volume:/srv/volume -- sh -c '" + inside + "'";
  const Outcome o = inOwnMountNamespace(script, roots_.path());
  ASSERT_EQ(o.status, 0) << o.output;
  const auto result = keyValues(readFile(tmp_.path() + "/result"));
  EXPECT_EQ(result.at("hostname"), "refused");
  EXPECT_EQ(result.at("inner"), "refused");
  EXPECT_EQ(result.at("outer"), "refused");
  EXPECT_EQ(result.at("tmp"), "ok");
  if (fs::is_directory("/dev/shm")) EXPECT_EQ(result.at("shm"), "ok");
  EXPECT_EQ(readFile(data.path() + "/hostname"), "host\n");
  EXPECT_EQ(readFile(data.path() + "/inner-source/file"), "inner\n");
  EXPECT_FALSE(fs::exists(shm)) << "written in the sandbox's own /dev/shm";
  EXPECT_TRUE(roots_.empty()) << "the temporary root is removed";
}

TEST_F(ProgramSandboxTest, RunsLogLinesCarryTheTrace) {
  // A file bound over one in /proc makes the kernel refuse a fresh proc
  // file system inside the sandbox's user namespace: run logs a warning
  // under the adopted trace and goes on with the host's /proc.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to make a mount namespace without a user namespace";
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
  const std::string script = "mount --bind /dev/null /proc/cpuinfo && exec " + std::string(program()) +
                             " _internal_sandbox bootstrap --tmp " + tmp_.path() + " --trace " + trace +
                             " -- true";
  const Outcome o = inOwnMountNamespace(script, roots_.path());
  ASSERT_EQ(o.status, 0) << o.output;
  std::string warning;
  std::istringstream lines(o.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("msg=\"mounting new procfs not permitted") != std::string::npos) warning = line;
  }
  ASSERT_FALSE(warning.empty()) << o.output;
  EXPECT_THAT(warning, HasSubstr("level=WARN"));
  EXPECT_THAT(warning, HasSubstr(" trace_id=" + trace));
  EXPECT_TRUE(roots_.empty()) << "the temporary root is removed";
}

TEST_F(ProgramSandboxTest, EveryThreadOfRunShedsTheCapabilities) {
  // run is process 1 of the sandbox's fresh /proc; besides the thread that
  // starts the command it has the signal watcher.
  const Outcome o = bootstrap({"--tmp", tmp_.path(), "--", "sh", "-c",
                               "for t in /proc/1/task/*; do "
                               "echo \"${t##*/}=$(sed -n 's/^CapBnd:[[:space:]]*//p' $t/status)\"; "
                               "done > /tmp/threads"});
  ASSERT_EQ(o.status, 0) << o.output;
  const auto threads = keyValues(readFile(tmp_.path() + "/threads"));
  EXPECT_GE(threads.size(), 2u);
  for (const auto& [tid, capbnd] : threads) {
    const uint64_t bounding = std::stoull(capbnd, nullptr, 16);
    EXPECT_EQ(bounding & (1ull << 21), 0u) << "CAP_SYS_ADMIN, thread " << tid;
    EXPECT_EQ(bounding & (1ull << 18), 0u) << "CAP_SYS_CHROOT, thread " << tid;
    EXPECT_EQ(bounding & (1ull << 8), 0u) << "CAP_SETPCAP, thread " << tid;
    EXPECT_NE(bounding & 1ull, 0u) << "CAP_CHOWN stays, thread " << tid;
  }
}

TEST_F(ProgramSandboxTest, ExitStatusAndTemporaryRoot) {
  const Outcome failed = bootstrap({"--tmp", tmp_.path(), "--", "sh", "-c", "exit 3"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.output, HasSubstr("msg=\"error running command\" err=\"exit status 3\""));
  EXPECT_THAT(failed.output, HasSubstr("msg=\"error running command\" err=\"exit status 1\""));
  EXPECT_TRUE(roots_.empty()) << "the temporary root is removed";

  const Outcome ok = bootstrap({"--tmp", tmp_.path(), "--", "sh", "-c", "exit 0"});
  EXPECT_EQ(ok.status, 0) << ok.output;
  EXPECT_THAT(ok.output, Not(HasSubstr("error running command")));
  EXPECT_TRUE(roots_.empty()) << "the temporary root is removed";
}

TEST_F(ProgramSandboxTest, RunRefusesBadArgumentsBeforeMounting) {
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--tmp", tmp_.path(), "--"}, "no command specified to run in sandbox"},
      {{"--tmp", tmp_.path(), "--mount", "/data:/data:ro", "--", "true"},
       "invalid --mount value \\\"/data:/data:ro\\\": invalid mount option (must be rw or absent): ro"},
      {{"--", "true"}, "--tmp is required"},
  };
  for (const auto& c : cases) {
    const Outcome o = bootstrap(c.args);
    EXPECT_EQ(o.status, 1) << c.error;
    EXPECT_THAT(o.output, HasSubstr(c.error));
    EXPECT_TRUE(roots_.empty());
  }
}

TEST_F(ProgramSandboxTest, TraceValues) {
  const struct {
    const char* trace;
    bool warned;
  } cases[] = {
      {"", false},
      {"4bf92f3577b34da6a3ce929d0e0e4736", false},
      {"00000000000000000000000000000000", true},
      {"4bf92f3577b34da6a3ce929d0e0e473", true},
      {"4BF92F3577B34DA6A3CE929D0E0E4736", true},
  };
  for (const auto& c : cases) {
    const Outcome o = bootstrap({"--tmp", tmp_.path(), "--trace", c.trace, "--", "sh", "-c",
                                 "echo ran > /tmp/ran-" + std::string(c.trace)});
    EXPECT_EQ(o.status, 0) << c.trace << ": " << o.output;
    EXPECT_EQ(readFile(tmp_.path() + "/ran-" + c.trace), "ran\n") << c.trace;
    EXPECT_EQ(o.output.find("msg=\"failed to adopt trace\"") != std::string::npos, c.warned)
        << c.trace << ": " << o.output;
  }
}

// Whether a process is gone or dead (a zombie waiting for its reaper).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  if (!std::getline(stat, content)) return true;
  const size_t close = content.rfind(')');
  return close == std::string::npos || content.substr(close + 2, 1) == "Z";
}

// The host pids whose command line (arguments joined by NUL) starts with
// prefix.
std::vector<pid_t> findProcesses(const std::string& prefix) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    if (readFile("/proc/" + std::to_string(pid) + "/cmdline").starts_with(prefix)) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// Starts bootstrap with `sleep <marker>` as the command and waits until run
// and the command are there.
struct Started {
  pid_t bootstrap = -1;
  int out_fd = -1;
  pid_t run = -1;
  pid_t command = -1;
};

class BootstrapEndTest : public ProgramSandboxTest {
 protected:
  Started startSleeping() {
    Started s;
    const std::string marker = "314159" + std::to_string(::getpid());
    s.bootstrap =
        start({program(), "_internal_sandbox", "bootstrap", "--tmp", tmp_.path(), "--", "sleep", marker},
              {{"TMPDIR", roots_.path()}}, &s.out_fd);
    std::vector<pid_t> run, command;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The command is looked for first: until it has started its program, the
    // command's process still shows run's command line.
    while ((command.empty() || run.size() != 1) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      using namespace std::string_literals;
      command = findProcesses("sleep\0"s + marker + "\0"s);
      run = findProcesses("/proc/self/exe\0_internal_sandbox\0run\0--tmp\0"s + tmp_.path() + "\0"s);
    }
    if (run.size() == 1) s.run = run[0];
    if (command.size() == 1) s.command = command[0];
    return s;
  }

  static bool bothEnd(const Started& s) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      if (ended(s.run) && ended(s.command)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

TEST_F(BootstrapEndTest, KillingBootstrapKillsRunAndTheCommand) {
  const Started s = startSleeping();
  ASSERT_GT(s.run, 0);
  ASSERT_GT(s.command, 0);
  ::kill(s.bootstrap, SIGKILL);
  (void)finish(s.bootstrap, s.out_fd);
  EXPECT_TRUE(bothEnd(s));
  // A killed bootstrap cannot clean up: its temporary root stays behind.
  EXPECT_FALSE(roots_.empty());
}

// The launcher names where the root goes (the render's directory): it is
// made there, not in TMPDIR, and a killed bootstrap leaves it there, to go
// with that directory.
TEST_F(BootstrapEndTest, TheRootGoesWhereTheLauncherNamesIt) {
  TempDir parent;
  const std::string marker = "271828" + std::to_string(::getpid());
  Started s;
  s.bootstrap =
      start({program(), "_internal_sandbox", "bootstrap", "--tmp", tmp_.path(), "--", "sleep", marker},
            {{"TMPDIR", roots_.path()}, {"PIXTRAND_SANDBOX_ROOT_PARENT", parent.path()}}, &s.out_fd);
  using namespace std::string_literals;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (findProcesses("sleep\0"s + marker + "\0"s).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(findProcesses("sleep\0"s + marker + "\0"s).empty()) << "the command did not start";
  std::vector<std::string> made;
  for (const auto& e : fs::directory_iterator(parent.path())) made.push_back(e.path().filename());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(made[0].starts_with("pixtrand-sandbox-")) << made[0];
  EXPECT_TRUE(roots_.empty()) << "nothing in TMPDIR";
  ::kill(s.bootstrap, SIGKILL);
  (void)finish(s.bootstrap, s.out_fd);
  EXPECT_FALSE(parent.empty()) << "a killed bootstrap cannot clean up";
  EXPECT_TRUE(roots_.empty());
}

// How the browser launcher ends a sandboxed browser, and the parent-death
// signal it gives bootstrap: bootstrap ends run (and with it everything in
// the sandbox) and removes its temporary root.
TEST_F(BootstrapEndTest, TerminatingBootstrapCleansUp) {
  const Started s = startSleeping();
  ASSERT_GT(s.run, 0);
  ASSERT_GT(s.command, 0);
  ::kill(s.bootstrap, SIGTERM);
  const Outcome o = finish(s.bootstrap, s.out_fd);
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_TRUE(bothEnd(s));
  EXPECT_TRUE(roots_.empty()) << "the temporary root is removed";
}

TEST_F(ProgramSandboxTest, SupportedSucceedsHere) {
  const Outcome o = runProgram({"_internal_sandbox", "supported"});
  EXPECT_EQ(o.status, 0) << o.output;
}

TEST_F(ProgramSandboxTest, SupportedExplainsRefusal) {
  // A user namespace of the test's own whose limit of nested user
  // namespaces is 0: the machine is left as it is.
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs unshare(1)";
  const std::string script = std::string("echo 0 > /proc/sys/user/max_user_namespaces || exit 99; exec ") +
                             program() + " _internal_sandbox supported";
  int out_fd = -1;
  const pid_t pid =
      start({"/usr/bin/unshare", "--user", "--map-root-user", "/bin/sh", "-c", script}, {}, &out_fd);
  const Outcome o = finish(pid, out_fd);
  if (o.status == 99) GTEST_SKIP() << "cannot limit user namespaces here: " << o.output;
  EXPECT_EQ(o.status, 1) << o.output;
  EXPECT_THAT(o.output, HasSubstr("err=\"sandboxing is not supported in this environment\""));
}

TEST_F(ProgramSandboxTest, DirectRunIsRefusedBeforeAnyMount) {
  // run started by hand, not by bootstrap: outside a PID namespace of its
  // own, and as process 1 of one but in the machine's user namespace. Each
  // attempt is made inside a throwaway mount namespace and compares the
  // mount table before and after, so a broken refusal cannot reach the host.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to make a mount namespace without a user namespace";
  const std::string run = std::string(program()) + " _internal_sandbox run --tmp /tmp -- true";
  const struct {
    const char* prefix;  // how run is started in the throwaway mount namespace
    const char* reason;
  } cases[] = {
      {"", "not process 1 of a new PID namespace"},
      {"/usr/bin/unshare --pid --fork ", "not in a new user namespace"},
  };
  for (const auto& c : cases) {
    TempDir work;
    const std::string script = "cd " + work.path() + " && cat /proc/self/mountinfo > before; " + c.prefix +
                               run +
                               "; echo rc=$?; cat /proc/self/mountinfo > after; "
                               "cmp -s before after && echo mounts=unchanged";
    int out_fd = -1;
    const pid_t pid = start({"/usr/bin/unshare", "--mount", "/bin/sh", "-c", script}, {}, &out_fd);
    const Outcome o = finish(pid, out_fd);
    EXPECT_THAT(o.output, HasSubstr("refusing to run the sandbox outside the namespaces made by bootstrap: " +
                                    std::string(c.reason)));
    EXPECT_THAT(o.output, HasSubstr("rc=1\n"));
    EXPECT_THAT(o.output, HasSubstr("mounts=unchanged"));
  }
}

}  // namespace
