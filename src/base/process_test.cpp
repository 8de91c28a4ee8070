#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/temp_dir.h"
#include "base/testing/eventually.h"
#include "base/text.h"

using namespace std::chrono_literals;

namespace pixtrand::base {
namespace {

// Collects output until read returns 0, which for a pipe means that the last write end is closed.
// An error ends the loop in the same way, and what was read before it is returned.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Runs sh -c script with its output on a pipe; the output and how it ended.
struct Ran {
  std::string out;
  Status exit;
};
// The options come by value because path, args and stdout_fd are overwritten here; whatever else
// the caller set, such as env or dir, reaches Spawn unchanged. A failed Pipe or Spawn is reported
// in exit, with empty output.
Ran runSh(const std::string& script, SpawnOptions o = {}) {
  auto pipe = Pipe();
  if (!pipe) return {"", Fail(pipe.error())};
  o.path = "sh";
  o.args = {"sh", "-c", script};
  o.stdout_fd = pipe->write.get();
  auto child = Spawn(o);
  // The parent's copy of the write end has to go before reading starts. While it is open the pipe
  // still has a writer, and readAll would block after the child has ended.
  pipe->write.reset();
  if (!child) return {"", Fail(child.error())};
  std::string out = readAll(pipe->read.get());
  // Waiting comes after reading: a child that writes more than the pipe holds blocks until someone
  // reads, so the opposite order could hang.
  return {out, ExitError(child->Wait())};
}

TEST(SpawnTest, ReportsHowTheChildEnded) {
  EXPECT_TRUE(runSh("exit 0").exit);
  EXPECT_EQ(runSh("exit 3").exit.error().Message(), "exit status 3");
  // $$ is the shell's own process id, so the shell kills itself and ends by a signal instead of an
  // exit status.
  EXPECT_EQ(runSh("kill -9 $$").exit.error().Message(), "signal: killed");
}

TEST(SpawnTest, StartFailuresNameTheProgram) {
  struct Case {
    const char* name;
    SpawnOptions options;
    std::string want;
  };
  // A path without a slash fails in the lookup ("exec: ..."), one with a slash fails at the start
  // itself ("fork/exec ..."). The last two cases name an existing program, so that the directory
  // or the empty argument list is what fails.
  const Case cases[] = {
      {.name = "unknown name",
       .options = {.path = "no-such-program-here", .args = {"x"}},
       .want = "exec: \"no-such-program-here\": executable file not found in $PATH"},
      {.name = "missing path",
       .options = {.path = "/no/such/program", .args = {"x"}},
       .want = "fork/exec /no/such/program: no such file or directory"},
      {.name = "missing directory",
       .options = {.path = "/bin/true", .args = {"true"}, .dir = "/no/such/dir"},
       .want = "chdir /no/such/dir: no such file or directory"},
      {.name = "no arguments", .options = {.path = "/bin/true"}, .want = "fork/exec /bin/true: no arguments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = Spawn(c.options);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().Message(), c.want);
  }
}

// The child gets exactly what it is given: its arguments, environment,
// directory and standard descriptors, default signal dispositions, an empty
// mask and nothing else open.
TEST(SpawnTest, ChildStartsClean) {
  auto dir = TempDir::Make("spawn-test");
  ASSERT_TRUE(dir);
  auto stray = Pipe();  // close-on-exec or not, it must not reach the child
  ASSERT_TRUE(stray);
  // dup leaves close-on-exec off on the new descriptor, so a plain fork and exec would pass this
  // one on.
  const int inheritable = ::dup(stray->read.get());
  Fd keep(inheritable);
  struct sigaction ign {
  }, old{};
  // An ignored signal and a blocked mask both survive exec, unlike a handler, so the zeros
  // expected below show that Spawn resets them.
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR1, &ign, &old);
  sigset_t usr2, oldMask;
  ::sigemptyset(&usr2);
  ::sigaddset(&usr2, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &usr2, &oldMask);

  // With nothing after the script, $0 is "sh" and $1 is empty, hence the two spaces in "sh  bar".
  // The null stdin makes read fail at once, which prints "eof".
  const Ran r = runSh(
      "echo \"$0 $1 $FOO\"; pwd; ls /proc/self/fd | wc -l; grep -E 'SigBlk|SigIgn' /proc/self/status; "
      "read line || echo eof",
      {.env = std::vector<std::string>{"FOO=bar"}, .dir = dir->path(), .stdin_fd = kNullFd});

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGUSR1, &old, nullptr);
  // The mask and the disposition are restored before this assertion, since a failed ASSERT leaves
  // the test and would pass them on to later tests.
  ASSERT_TRUE(r.exit) << r.exit.error().Message();
  // sh, its three standard descriptors and the one ls opens.
  EXPECT_EQ(r.out,
            "sh  bar\n" + dir->path() + "\n4\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\neof\n");
}

// A nice increment lowers the child's CPU priority from the caller's, up
// to the kernel's lowest, whichever thread starts it, and the child cannot
// take a higher one back (not even as root); 0 leaves it.
TEST(SpawnTest, NiceIncrement) {
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  // The nice value the program runs at, after it tried to lower it by 3.
  const std::string tryBack = "nice -n -3 nice 2>/dev/null";
  struct Case {
    int increment;
    int deathSignal;  // children with one come from the spawning thread
    std::string script;
    int want;
  };
  const Case cases[] = {
      {0, 0, "nice", own},
      {5, 0, "nice", std::min(own + 5, 19)},
      {19, 0, "nice", 19},
      {30, 0, "nice", 19},
      {7, SIGKILL, "nice", std::min(own + 7, 19)},
      {7, 0, tryBack, std::min(own + 7, 19)},
      {7, SIGKILL, tryBack, std::min(own + 7, 19)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("increment " + std::to_string(c.increment) + ", death signal " +
                 std::to_string(c.deathSignal) + ": " + c.script);
    const Ran r = runSh(c.script, {.parent_death_signal = c.deathSignal, .nice_increment = c.increment});
    ASSERT_TRUE(r.exit) << r.exit.error().Message();
    EXPECT_EQ(r.out, std::to_string(c.want) + "\n");
  }
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), own) << "the caller's own priority changed";
}

// The group ids are read right after Spawn returns, so the child must be in its group by then. A
// new group has its leader's process id as its id; a child without the option stays in the test's
// own group.
TEST(SpawnTest, ProcessGroups) {
  auto leader = Spawn({.path = "sleep", .args = {"sleep", "30"}, .process_group = kNewGroup});
  ASSERT_TRUE(leader) << leader.error().Message();
  EXPECT_EQ(::getpgid(leader->Pid()), leader->Pid());
  auto member = Spawn({.path = "sleep", .args = {"sleep", "30"}, .process_group = leader->Pid()});
  ASSERT_TRUE(member) << member.error().Message();
  EXPECT_EQ(::getpgid(member->Pid()), leader->Pid());
  auto same = Spawn({.path = "sleep", .args = {"sleep", "30"}});
  ASSERT_TRUE(same);
  EXPECT_EQ(::getpgid(same->Pid()), ::getpgrp());
  // Children that go unreaped are killed and reaped with their object.
}

// Takes one child through the three results of WaitExited: the deadline passes, the context is
// cancelled, the child ends. The first two must leave the child running for the next step.
TEST(SpawnTest, WaitingForTheEnd) {
  auto child = Spawn({.path = "sleep", .args = {"sleep", "30"}});
  ASSERT_TRUE(child);
  auto timedOut = child->WaitExited(Context::Background(), Clock::now() + 20ms);
  ASSERT_TRUE(timedOut);
  EXPECT_EQ(*timedOut, WaitStatus::kTimeout);
  auto scope = WithCancel(Context::Background());
  // Cancels from a second thread after a delay, so that WaitExited is normally already blocked and
  // has to be woken.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    scope.cancel();
  });
  auto cancelled = child->WaitExited(scope.ctx);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, WaitStatus::kDone);

  ASSERT_TRUE(child->Signal(SIGTERM));
  auto ended = child->WaitExited(Context::Background());
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, WaitStatus::kReady);
  EXPECT_FALSE(child->Reaped());  // still a zombie: its id is not reused yet
  EXPECT_EQ(ExitError(child->Wait()).error().Message(), "signal: terminated");
  EXPECT_TRUE(child->Reaped());
  EXPECT_TRUE(child->Signal(SIGKILL));  // a reaped child is left alone
}

// The state letter of a process ("S", "Z", ...), or "gone".
std::string processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return "gone";
  return line.substr(line.rfind(')') + 2, 1);
}

// A child handed to the reaper is neither killed nor waited for by the
// caller; it is reaped once it ends, whichever order children end in.
TEST(SpawnTest, TheReaperReapsChildrenAsTheyEnd) {
  const auto isZombieOrGone = processState;
  auto slow = Spawn({.path = "sleep", .args = {"sleep", "30"}});
  auto quick = Spawn({.path = "sleep", .args = {"sleep", "0.1"}});
  ASSERT_TRUE(slow && quick);
  const pid_t slowPid = slow->Pid(), quickPid = quick->Pid();
  const auto started = Clock::now();
  ReapLater(std::move(*slow));
  ReapLater(std::move(*quick));
  EXPECT_LT(Clock::now() - started, 100ms) << "handing over waits for nothing";
  EXPECT_TRUE(testing::Eventually([&] { return isZombieOrGone(quickPid) == "gone"; }))
      << "an ended child is reaped, also behind one that still runs";
  EXPECT_EQ(isZombieOrGone(slowPid), "S") << "a running child is left running";
  ::kill(slowPid, SIGKILL);
  EXPECT_TRUE(testing::Eventually([&] { return isZombieOrGone(slowPid) == "gone"; }));
}

// Hands a running child to the reaper while no descriptor is left, then
// ends the child; exits 0 once the child has been reaped.
[[noreturn]] void reapWithoutADescriptor() {
  auto child = Spawn({.path = "sleep", .args = {"sleep", "30"}});
  if (!child) ::_exit(2);
  const pid_t pid = child->Pid();
  rlimit few{};
  if (::getrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(3);
  few.rlim_cur = std::min<rlim_t>(few.rlim_cur, 64);
  if (::setrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(3);
  std::vector<int> held;
  for (int fd; (fd = ::dup(0)) >= 0;) held.push_back(fd);
  ReapLater(std::move(*child));
  for (int fd : held) ::close(fd);
  if (const std::string state = processState(pid); state == "Z" || state == "gone")
    ::_exit(4);  // left running
  ::kill(pid, SIGKILL);
  ::_exit(testing::Eventually([&] { return processState(pid) == "gone"; }) ? 0 : 5);
}

// The first hand-over may find no descriptor left for the reaper's own
// pipe (a server out of descriptors ending a browser): the caller goes on,
// and the child is still reaped once it ends. In a fresh process, so that
// the reaper starts there.
TEST(SpawnTest, TheReaperStartsWithoutADescriptorToSpare) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(reapWithoutADescriptor(), ::testing::ExitedWithCode(0), "");
}

// The kernel sends the parent-death signal when the thread that created the
// child ends; a child that asks for one must outlive the thread that called
// Spawn.
TEST(SpawnTest, ParentDeathSignalFollowsTheProcessNotTheThread) {
  // Declared outside the thread so that the Child outlives it; the join ensures that the creating
  // thread has ended before the check begins.
  Result<Child> child = Fail("not started");
  std::thread([&] {
    child = Spawn({.path = "sleep", .args = {"sleep", "30"}, .parent_death_signal = SIGKILL});
  }).join();
  ASSERT_TRUE(child) << child.error().Message();
  // Here the timeout is the passing result: the child is still running 300 ms after its creating
  // thread ended.
  auto ended = child->WaitExited(Context::Background(), Clock::now() + 300ms);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, WaitStatus::kTimeout) << "the child died with the thread that started it";
}

TEST(LookPathTest, NamesAndPaths) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh);
  EXPECT_TRUE(sh->ends_with("/sh")) << *sh;
  // A name with a slash is not searched for in PATH and comes back as given.
  EXPECT_EQ(*LookPath("/bin/sh"), "/bin/sh");
  EXPECT_EQ(LookPath("no-such-program-here").error().Message(),
            "exec: \"no-such-program-here\": executable file not found in $PATH");
  EXPECT_EQ(LookPath("/no/such").error().Message(), "exec: \"/no/such\": no such file or directory");
  auto dir = TempDir::Make("look-path-test");
  ASSERT_TRUE(dir);
  const std::string plain = dir->path() + "/plain";
  // A file made by ofstream has no execute permission, so it is found but cannot be run.
  std::ofstream(plain) << "x";
  auto notExecutable = LookPath(plain);
  ASSERT_FALSE(notExecutable);
  EXPECT_EQ(notExecutable.error().Message(), "exec: " + Quote(plain) + ": permission denied");
}

TEST(WaitReadableTest, EndsWithDataDeadlineOrScope) {
  auto pipe = Pipe();
  ASSERT_TRUE(pipe);
  // The write end stays open, so the empty pipe is neither readable nor at its end and the
  // deadline decides.
  EXPECT_EQ(*WaitReadable(Context::Background(), pipe->read.get(), Clock::now() + 10ms),
            WaitStatus::kTimeout);
  auto scope = WithCancel(Context::Background());
  // Cancelled before the call and with the pipe still empty, so the context is what ends this
  // wait.
  scope.cancel();
  EXPECT_EQ(*WaitReadable(scope.ctx, pipe->read.get()), WaitStatus::kDone);
  ASSERT_EQ(::write(pipe->write.get(), "x", 1), 1);
  EXPECT_EQ(*WaitReadable(Context::Background(), pipe->read.get()), WaitStatus::kReady);
}

}  // namespace
}  // namespace pixtrand::base
