// The launcher against fake browsers (small shell scripts), the argument
// rules, and the context plumbing that needs no browser.
#include "cdp/allocator.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/cleanup_failures.h"
#include "base/fd.h"
#include "base/process.h"
#include "base/temp_dir.h"
#include "cdp/actions.h"
#include "cdp/browser_process.h"
#include "cdp/context.h"
#include "cdp/testing/log_sink.h"
#include "traces/testing/captured_log.h"

namespace pixtrand::cdp {
namespace {

namespace fs = std::filesystem;

// A fresh TMPDIR for each test, so that leftover profiles can be seen.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so the template must be a writable array.
    char dir[] = "/tmp/cdp-alloc-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    const char* old = std::getenv("TMPDIR");
    // An unset TMPDIR leaves oldTmp_ empty, so that TearDown unsets the variable again instead of
    // setting it to an empty string.
    if (old != nullptr) oldTmp_ = old;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    // With an error_code, a file that cannot be removed does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Writes an executable shell script and returns its path.
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary and closes at the end of this statement. The text is then
    // complete, and this stream no longer holds the file open for writing, which would make
    // running the script fail with ETXTBSY.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // Looks only for the cdp-runner prefix of the launcher's temporary profiles, since dir_ also
  // holds the scripts and the files they write.
  std::vector<std::string> profiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with("cdp-runner")) out.push_back(e.path());
    }
    return out;
  }

  std::string dir_;
  std::optional<std::string> oldTmp_;
};

// A Run without actions is enough to start the browser. Both end operations are called before the
// return, the context's first, so callers can check at once that processes and profiles are gone.
// The status is taken before them, and a default Error stands for success.
base::Error runOnce(const std::vector<ExecAllocatorOption>& opts) {
  auto [actx, endAlloc] = NewExecAllocator(base::Context::Background(), opts);
  auto [ctx, end] = NewContext(actx);
  auto st = cdp::Run(ctx);
  end();
  endAlloc();
  return st ? base::Error() : st.error();
}

// The last printf has no line end, and the expected message leaves that partial line out, as it
// does the exit status 3.
TEST_F(LauncherTest, BrowserThatExitsReportsItsOutput) {
  const auto path = script("exits", "echo first line\necho second line\nprintf 'no newline'\nexit 3\n");
  const auto err = runOnce({ExecPath(path)});
  EXPECT_EQ(err.Message(), "chrome failed to start:\nfirst line\nsecond line\n");
  EXPECT_TRUE(profiles().empty());
}

// exec puts sleep in the shell's place under the same process id, so the id written with $$ is
// that of the process the launcher has to end. The sleep of 60 s is far longer than the bound of 5
// s, so a pass cannot come from the script ending by itself.
TEST_F(LauncherTest, SilentBrowserTimesOutAndIsKilled) {
  const std::string pidFile = dir_ + "/pid";
  const auto path = script("silent", "echo $$ > " + pidFile + "\nexec sleep 60\n");
  const auto started = std::chrono::steady_clock::now();
  const auto err = runOnce({ExecPath(path), WSURLReadTimeout(std::chrono::milliseconds(300))});
  EXPECT_EQ(err.Message(), "websocket url timeout reached");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // The end operations returned: the process is gone and so is its profile.
  int pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only asks whether the process exists. A zombie still counts as
  // existing, so this also requires that the child was reaped.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_TRUE(profiles().empty());
}

TEST_F(LauncherTest, AddressLineIsFoundAfterOtherOutput) {
  // The address is taken (the dial then fails: nothing listens there).
  const auto path =
      script("talks",
             "echo 'some warning'\necho 'DevTools listening on  ws://127.0.0.1:1/devtools/browser/x  '\n"
             "exec sleep 60\n");
  // The script prints two blanks before the address and two after it, while the expected message
  // quotes it without them: the surrounding blanks must be trimmed. The sleep keeps the browser
  // alive, so the error comes from the dial and not from an early exit.
  const auto err = runOnce({ExecPath(path)});
  EXPECT_NE(err.Message().find("could not dial \"ws://127.0.0.1:1/devtools/browser/x\""), std::string::npos)
      << err.Message();
  EXPECT_TRUE(profiles().empty());
}

TEST_F(LauncherTest, MissingExecutableFailsAndRemovesProfile) {
  // No browser ever runs here, so whatever the launcher made before the start failed must be
  // removed on that error path.
  const auto err = runOnce({ExecPath(dir_ + "/does-not-exist")});
  EXPECT_NE(err.Message().find("does-not-exist"), std::string::npos) << err.Message();
  EXPECT_TRUE(profiles().empty());
}

TEST_F(LauncherTest, ChildGetsArgumentsEnvironmentAndCleanState) {
  const std::string out = dir_ + "/seen";
  const auto path =
      script("record", "for a in \"$@\"; do echo \"$a\"; done > " + out +
                           "\necho \"ENV=$PIXTRAND_FAKE\" >> " + out + "\nls /proc/self/fd | wc -l >> " +
                           out + "\ngrep SigBlk /proc/self/status >> " + out + "\nexit 0\n");
  // A false flag leaves no argument, so --c= follows --a directly and the profile comes at index
  // 4. Run as root, the launcher adds --no-sandbox after it and moves the rest by one, which is
  // why the later checks count with i.
  const auto err = runOnce({ExecPath(path), InitialArgs({"--lead1", "--lead2"}), Flag("a", true),
                            Flag("b", false), Flag("c", ""), Env({"PIXTRAND_FAKE=yes"})});
  // The script sends its records to a file and prints nothing, so the message stops after its
  // heading. An exit with status 0 is still a failed start when no address was printed.
  EXPECT_EQ(err.Message(), "chrome failed to start:\n");
  std::ifstream in(out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[0], "--lead1");
  EXPECT_EQ(lines[1], "--lead2");
  EXPECT_EQ(lines[2], "--a");
  EXPECT_EQ(lines[3], "--c=");
  EXPECT_TRUE(lines[4].starts_with("--user-data-dir=" + dir_ + "/cdp-runner")) << lines[4];
  size_t i = 5;
  if (::geteuid() == 0) EXPECT_EQ(lines[i++], "--no-sandbox");
  EXPECT_EQ(lines[i++], "--remote-debugging-port=0");
  EXPECT_EQ(lines[i++], "about:blank");
  EXPECT_EQ(lines[i++], "ENV=yes");
  // stdin, stdout, stderr and the descriptor ls itself opens.
  EXPECT_EQ(lines[i++], "4");
  // grep reads its own status here. A blocked mask is inherited through fork and exec, so the
  // zeros show that the launcher started the child with nothing blocked.
  EXPECT_EQ(lines[i++], "SigBlk:\t0000000000000000");
  EXPECT_TRUE(profiles().empty());
}

// Whether a process is gone or has ended (a zombie waiting for its reaper).
bool ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The program name stands in parentheses and may itself contain blanks or a closing parenthesis,
  // so the state is looked up from the last one: in "42 (a) b) Z 1" it is the letter two places
  // after the second ")".
  const size_t close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

// A file that does not exist yet gives an empty list, so tests can poll this while the scripts are
// still starting.
std::vector<int> readPids(const std::string& path) {
  std::vector<int> pids;
  std::ifstream in(path);
  for (int pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// A browser started through a wrapper script that does not exec (as
// Debian's chromium-headless-shell): the wrapper, the program it starts and
// a helper of that program record their ids in <dir>/pids, and nothing ever
// prints the DevTools address.
class TreeTest : public LauncherTest {
 protected:
  // Neither script uses exec, so the launcher's direct child is only the outermost of three
  // processes. Ending that one alone would leave the inner shell and its sleep running. The ids
  // are appended, so several trees can share one file.
  std::string wrapper() {
    const std::string pids = dir_ + "/pids";
    const std::string inner =
        script("inner", "echo $$ >> " + pids + "\nsleep 300 &\necho $! >> " + pids + "\nwait\n");
    return script("wrapper", "echo $$ >> " + pids + "\n" + inner + " \"$@\"\n");
  }
  std::vector<int> pids() const { return readPids(dir_ + "/pids"); }
  bool allEnded() const {
    // all_of is true for an empty list, so the answer means something only once the ids have been
    // recorded.
    const auto p = pids();
    return std::all_of(p.begin(), p.end(), ended);
  }
};

TEST_F(TreeTest, TheEndOperationEndsTheWholeTree) {
  const std::string path = wrapper();
  const std::string renderDir = dir_ + "/render";
  fs::create_directory(renderDir);
  auto request = base::WithCancel(base::Context::Background());
  // UserDataDir suppresses the temporary profile, so renderDir is the caller's own directory and
  // is removed only because RemoveAfterExit names it as well.
  auto [actx, endAlloc] =
      NewExecAllocator(request.ctx, {ExecPath(path), UserDataDir(renderDir), RemoveAfterExit(renderDir)});
  auto [ctx, end] = NewContext(actx);
  // Run waits for an address that this tree never prints, so it needs a thread of its own while
  // the test watches the ids arrive.
  std::jthread run([ctx = ctx] { (void)cdp::Run(ctx); });
  ASSERT_TRUE(testing::Eventually([&] { return pids().size() == 3; })) << "the tree did not start";
  request.cancel();  // ends the scope the first Run waits in
  run.join();
  end();
  // Checked before endAlloc, so the context's own end operation must have done the work and not
  // the launcher's Wait.
  EXPECT_TRUE(allEnded()) << "the end operation returned before the whole tree was gone";
  EXPECT_FALSE(fs::exists(renderDir));
  endAlloc();
}

// Cancellation while the launcher waits for the DevTools address is the
// scope's own error, not a browser that failed to start.
TEST_F(TreeTest, CancellationDuringStartUpKeepsItsIdentity) {
  const std::string path = wrapper();
  for (const bool deadline : {true, false}) {
    SCOPED_TRACE(deadline ? "deadline" : "cancel");
    auto [actx, endAlloc] = NewExecAllocator(base::Context::Background(), {ExecPath(path)});
    auto [ctx, end] = NewContext(actx);
    auto [limited, cancel] =
        deadline ? base::WithTimeout(ctx, std::chrono::milliseconds(300)) : base::WithCancel(ctx);
    // In the deadline pass this thread returns at once and the timer ends the scope. In the other
    // pass it cancels only after three ids are recorded, so the cancellation falls into the wait
    // for the address and not before the start.
    std::jthread canceller([&, c = cancel] {
      if (!deadline && testing::Eventually([&] { return pids().size() >= 3; })) c();
    });
    auto [child, endChild] = NewContext(limited);  // a context of its own, in the limited scope
    auto st = cdp::Run(child);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), deadline ? base::DeadlineExceeded : base::Canceled))
        << st.error().Message();
    endChild();
    end();
    endAlloc();
    EXPECT_TRUE(allEnded());
    EXPECT_TRUE(profiles().empty());
    // Emptied for the next pass: ids left from this one would satisfy the count of three at once
    // and cancel before the new tree is up.
    std::ofstream(dir_ + "/pids", std::ios::trunc).flush();
  }
}

// The stop grace: SIGTERM first (a program that cleans up after itself
// gets to do it), SIGKILL for the group once the grace has passed.
TEST_F(LauncherTest, GracefulStopTerminatesBeforeItKills) {
  const std::string marker = dir_ + "/terminated";
  // The shell sits in its builtin wait, which a trapped signal interrupts. With sleep in the
  // foreground the trap would run only after the sleep had ended.
  const std::string polite =
      script("polite", "trap 'echo yes > " + marker + "; exit 0' TERM\nsleep 300 &\nwait\n");
  // The read timeout leaves a loaded machine time to start the shell and
  // set its trap before the stop begins.
  auto err = runOnce(
      {ExecPath(polite), GracefulStop(std::chrono::seconds(30)), WSURLReadTimeout(std::chrono::seconds(3))});
  EXPECT_EQ(err.Message(), "websocket url timeout reached");
  std::string seen;
  // Only the trap writes the marker, so a SIGKILL without an earlier SIGTERM would leave seen
  // empty.
  std::ifstream(marker) >> seen;
  EXPECT_EQ(seen, "yes");

  const std::string pidFile = dir_ + "/stubborn-pid";
  // An ignored signal stays ignored in the programs a shell starts, so the sleep does not react to
  // SIGTERM either. The tree can end early only by the SIGKILL that follows the 200 ms grace.
  const std::string stubborn =
      script("stubborn", "trap '' TERM\necho $$ > " + pidFile + "\nsleep 300 &\nwait\n");
  err = runOnce({ExecPath(stubborn), GracefulStop(std::chrono::milliseconds(200)),
                 WSURLReadTimeout(std::chrono::seconds(3))});
  EXPECT_EQ(err.Message(), "websocket url timeout reached");
  const auto pid = readPids(pidFile);
  ASSERT_EQ(pid.size(), 1u);
  EXPECT_TRUE(ended(pid[0]));
  EXPECT_TRUE(profiles().empty());
}

// A browser that ignores SIGTERM, with a stop grace longer than its
// owner's deadline: Close returns at the deadline, the browser is reported
// with its process id and left to its guard, which goes on with the grace,
// kills the group and removes the profile and the directories.
TEST_F(LauncherTest, ABrowserNotGoneByTheDeadlineIsLeftToItsGuard) {
  const std::string pidFile = dir_ + "/stubborn-pid";
  const std::string stubborn =
      script("stubborn", "trap '' TERM\necho $$ > " + pidFile + "\nsleep 300 &\nwait\n");
  const std::string extra = dir_ + "/extra";
  fs::create_directory(extra);
  auto profile = base::TempDir::Make("cdp-runner");
  ASSERT_TRUE(profile);
  // The profile is moved into the process below, so its path is copied first for the check at the
  // end.
  const std::string profileDir = profile->path();
  // BrowserProcess is used directly, because the test has to choose the deadline of Close itself:
  // 200 ms against a stop grace of 2 s.
  auto process = BrowserProcess::Start({.path = stubborn,
                                        .args = {},
                                        .profile = std::move(*profile),
                                        .removeAfterExit = {extra},
                                        .stopGrace = std::chrono::seconds(2)});
  ASSERT_TRUE(process) << process.error().Message();
  const pid_t pid = (*process)->Pid();
  // The script writes its id after setting the trap, so an id in the file proves that SIGTERM is
  // already ignored when Close begins.
  ASSERT_TRUE(testing::Eventually([&] { return readPids(pidFile).size() == 1; })) << "the trap is not set";

  traces::testing::CapturedLog log;
  // Compared as a difference, since earlier tests in the same program may have raised the counter.
  const uint64_t failures = base::CleanupFailures();
  const auto started = std::chrono::steady_clock::now();
  // Close gives up after 200 ms and has to be back within 700 ms, while the grace runs for 2 s.
  // That leaves more than a second in which the check below can find the browser still alive.
  EXPECT_FALSE((*process)->Close(base::Clock::now() + std::chrono::milliseconds(200)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(700))
      << "waited past its deadline";
  EXPECT_EQ(base::CleanupFailures(), failures + 1);
  const auto lines = log.Lines("clean-up failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("pid=" + std::to_string(pid)), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("browser did not end within the teardown limit, left to its guard"),
            std::string::npos)
      << lines[0];
  EXPECT_FALSE(ended(pid)) << "still in its grace";

  EXPECT_TRUE(testing::Eventually([&] { return ended(pid); })) << "the guard did not end it";
  EXPECT_TRUE(testing::Eventually([&] { return !fs::exists(profileDir) && !fs::exists(extra); }))
      << "the guard did not remove the directories";
  // By now the browser has ended, yet the answer stays false: its later end does not turn a Close
  // that gave up into a success.
  EXPECT_FALSE((*process)->Close(base::Clock::now())) << "a later Close tells the same";
  process->reset();
}

// The program that started the browsers is killed with SIGKILL while they
// start: seen from outside, every process of their trees ends and their
// directories go.
TEST_F(TreeTest, AKilledProgramLeavesNothing) {
  const std::string path = wrapper();
  auto out = base::Pipe();
  ASSERT_TRUE(out);
  // The first argument is the program's own name, as usual for argv. The two wrapper paths after
  // it make two trees of three processes, hence the six ids and two render directories expected
  // below.
  auto helper = base::Spawn(
      {.path = CDP_LAUNCH_HELPER, .args = {CDP_LAUNCH_HELPER, path, path}, .stdout_fd = out->write.get()});
  ASSERT_TRUE(helper) << helper.error().Message();
  out->write.reset();
  ASSERT_TRUE(testing::Eventually([&] { return pids().size() == 6; })) << "the trees did not start";
  auto renderDirs = [&] {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with("pixtrand-render-")) found.push_back(e.path());
    }
    return found;
  };
  EXPECT_EQ(renderDirs().size(), 2u);
  // SIGKILL cannot be caught, so the helper runs no destructor and no end operation. The trees and
  // directories have to go without its help.
  ASSERT_TRUE(helper->Signal(SIGKILL));
  helper->Wait();
  // The trees are not children of this test, so it cannot wait for them and polls instead; ended
  // also accepts a zombie that nobody has reaped yet.
  EXPECT_TRUE(testing::Eventually([&] { return allEnded(); }, std::chrono::seconds(20)))
      << "a process of a browser's tree outlived the program";
  EXPECT_TRUE(testing::Eventually([&] { return renderDirs().empty(); }, std::chrono::seconds(20)))
      << "a render directory outlived the program";
}

TEST(ExecAllocatorArgs, FlagRules) {
  struct Case {
    const char* name;
    std::vector<ExecAllocatorOption> opts;
    std::vector<std::string> want;    // must be present
    std::vector<std::string> absent;  // must not be present
  };
  const bool root = ::geteuid() == 0;
  // A false flag prints nothing but still counts as an entry. So remote-debugging-port set to
  // false also keeps the default port 0 away, and no-sandbox set to false holds back the switch
  // that root would get. Entries are kept by name, so the second "x" replaces the first.
  const std::vector<Case> cases = {
      {"defaults",
       DefaultLaunchOptions(),
       {"--headless", "--disable-background-networking", "--force-color-profile=srgb",
        "--disable-features=site-per-process,Translate,BlinkGenPropertyTrees", "--user-data-dir=TMP",
        "--remote-debugging-port=0"},
       {}},
      {"false switches remove defaults and the automatic no-sandbox",
       {Headless, Flag("headless", false), Flag("no-sandbox", false)},
       {"--hide-scrollbars"},
       {"--headless", "--no-sandbox"}},
      {"user-data-dir string suppresses the temporary profile",
       {UserDataDir("/data/p")},
       {"--user-data-dir=/data/p"},
       {"--user-data-dir=TMP"}},
      {"any remote-debugging-port entry suppresses port 0",
       {Flag("remote-debugging-port", false)},
       {},
       {"--remote-debugging-port=0"}},
      {"window size", {WindowSize(1024, 768)}, {"--window-size=1024,768"}, {}},
      {"later option overwrites", {Flag("x", "1"), Flag("x", "2")}, {"--x=2"}, {"--x=1"}},
  };
  for (const auto& c : cases) {
    // TMP takes the place of the temporary profile's path, so --user-data-dir=TMP in the result
    // means that the launcher would use a profile of its own.
    auto args = LaunchArgs(NewLaunchSettings(c.opts), "TMP");
    ASSERT_TRUE(args) << c.name;
    EXPECT_EQ(args->back(), "about:blank") << c.name;
    for (const auto& w : c.want) {
      EXPECT_NE(std::find(args->begin(), args->end(), w), args->end()) << c.name << ": " << w;
    }
    for (const auto& w : c.absent) {
      EXPECT_EQ(std::find(args->begin(), args->end(), w), args->end()) << c.name << ": " << w;
    }
    const bool hasNoSandbox = std::find(args->begin(), args->end(), "--no-sandbox") != args->end();
    // The case name decides here: one starting with "false" must lack --no-sandbox even for root.
    // In the others the switch depends on the user id alone, so renaming a case can change what is
    // checked.
    if (std::string(c.name).starts_with("false")) {
      EXPECT_FALSE(hasNoSandbox);
    } else {
      EXPECT_EQ(hasNoSandbox, root) << c.name;
    }
  }
  // The exact count notices a default that was added or dropped, which the checks for single
  // arguments above would miss.
  EXPECT_EQ(DefaultLaunchOptions().size(), 25u);
  // An integer is accepted when the option is applied and refused only when the arguments are
  // built, so the error comes from LaunchArgs.
  auto args = LaunchArgs(NewLaunchSettings({Flag("n", int64_t{5})}), "TMP");
  ASSERT_FALSE(args);
  EXPECT_EQ(args.error().Message(), "invalid exec pool flag");
}

TEST(ExecAllocatorArgs, ExecutableSearch) {
  // A bare name found on the search path becomes a full path, a path stays as given, and a name
  // that is not found is kept unchanged without an error at this point.
  EXPECT_EQ(NewLaunchSettings({ExecPath("sh")}).execPath, *base::LookPath("sh"));
  EXPECT_EQ(NewLaunchSettings({ExecPath("/bin/sh")}).execPath, "/bin/sh");
  EXPECT_EQ(NewLaunchSettings({ExecPath("no-such-program-here")}).execPath, "no-such-program-here");
  EXPECT_FALSE(findExecPath().empty());
}

TEST(ContextUsage, RunNeedsABrowsingContext) {
  auto [actx, endAlloc] = NewExecAllocator(base::Context::Background(), {});
  // The launcher's scope does carry a cdp::Context, but one that holds nothing except the
  // launcher. Run must refuse it with the same error as a scope that carries none.
  auto st = cdp::Run(actx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrInvalidContext));
  auto bare = cdp::Run(base::Context::Background());
  ASSERT_FALSE(bare);
  EXPECT_TRUE(base::Is(bare.error(), ErrInvalidContext));
  endAlloc();
}

TEST(ContextUsage, ListenersWithoutContextThrow) {
  // Run reports a missing context in its status, while registering a listener without one throws.
  EXPECT_THROW(ListenTarget(base::Context::Background(), [](const Incoming&) {}), std::logic_error);
  EXPECT_THROW(ListenBrowser(base::Context::Background(), [](const Incoming&) {}), std::logic_error);
}

TEST(ContextUsage, EndWithoutRunReturnsAtOnce) {
  auto [ctx, end] = NewContext(base::Context::Background());
  const auto started = std::chrono::steady_clock::now();
  // Without a Run there is no browser to wait for, but end still has to end the scope and mark the
  // context as ended.
  end();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(FromContext(ctx)->Ended());
}

TEST(ContextUsage, TasksStopAtFirstError) {
  std::vector<int> ran;
  Tasks tasks{ActionFunc([&](const base::Context&) -> base::Status {
                ran.push_back(1);
                return base::Ok();
              }),
              ActionFunc([&](const base::Context&) -> base::Status {
                ran.push_back(2);
                return base::Fail("second failed");
              }),
              ActionFunc([&](const base::Context&) -> base::Status {
                ran.push_back(3);
                return base::Ok();
              })};
  auto st = tasks.Do(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "second failed");
  // The second action records itself before it fails, so the list shows both the order and that
  // the third was not started.
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(Timing, SleepAndRetry) {
  EXPECT_TRUE(sleepContext(base::Context::Background(), std::chrono::milliseconds(1)));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the sleep starts, so the call must notice a scope that has already ended and
  // give back that scope's error.
  cancel();
  auto st = sleepContext(ctx, std::chrono::seconds(10));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::Canceled));

  int n = 0;
  EXPECT_TRUE(retryWithSleep(base::Context::Background(), std::chrono::milliseconds(1), [&] {
    // The first two calls return stop as false with no error and are repeated; the third sets stop
    // and ends the loop with success.
    return Attempt{++n == 3, {}};
  }));
  EXPECT_EQ(n, 3);
  auto failed = retryWithSleep(base::Context::Background(), std::chrono::milliseconds(1), [&] {
    // stop is false here, yet the loop ends: an error alone is enough to stop, so an attempt that
    // wants another try must leave err empty.
    return Attempt{false, base::Error::New("stop now")};
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "stop now");
}

TEST(Actions, QueryNeedsATarget) {
  // A query retries until its scope ends, and Background does not end, so a missing target has to
  // come back as an error instead of being retried.
  auto st = WaitReady("body", ByQuery).Do(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrInvalidTarget));
}

TEST(Actions, EmulateViewportParameters) {
  auto plain = EmulateViewport(800, 600);
  // The whole text is compared, so the order of the members counts, and so does the absence of
  // screenOrientation when no option sets it.
  EXPECT_EQ(*json::Marshal(plain.Metrics()),
            R"({"width":800,"height":600,"deviceScaleFactor":1,"mobile":false,"dontSetVisibleSize":false})");
  EXPECT_EQ(*json::Marshal(plain.Touch()), R"({"enabled":false})");
  // The option adds the orientation but leaves width and height alone: 800 by 600 stays as given.
  // The portrait call below therefore passes its sizes already turned.
  auto land = EmulateViewport(800, 600, EmulateLandscape);
  EXPECT_EQ(*json::Marshal(land.Metrics()),
            R"({"width":800,"height":600,"deviceScaleFactor":1,"mobile":false,"dontSetVisibleSize":false,)"
            R"("screenOrientation":{"type":"landscapePrimary","angle":90}})");
  auto port = EmulateViewport(600, 800, EmulatePortrait);
  ASSERT_TRUE(port.Metrics().screenOrientation);
  EXPECT_EQ(port.Metrics().screenOrientation->type, "portraitPrimary");
  EXPECT_EQ(port.Metrics().screenOrientation->angle, 0);
}

TEST(Actions, RemoteObjectSlots) {
  // undef and null both have an empty value, so the type alone decides which of the two errors an
  // integer slot gives.
  runtime::RemoteObject undef;
  undef.type = "undefined";
  runtime::RemoteObject null;
  null.type = "object";
  null.subtype = "null";
  runtime::RemoteObject num;
  num.type = "number";
  num.value = json::RawMessage("42");

  int64_t i = 7;
  EXPECT_TRUE(parseRemoteObject(num, &i));
  EXPECT_EQ(i, 42);
  auto u = parseRemoteObject(undef, &i);
  ASSERT_FALSE(u);
  EXPECT_TRUE(base::Is(u.error(), ErrUndefinedValue));
  auto n = parseRemoteObject(null, &i);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), ErrNullValue));
  // Starts with 5, so an empty optional afterwards shows that the slot was cleared and not merely
  // left untouched.
  std::optional<int64_t> opt = 5;
  EXPECT_TRUE(parseRemoteObject(undef, &opt));
  EXPECT_FALSE(opt);
  json::RawMessage raw;
  EXPECT_TRUE(parseRemoteObject(num, &raw));
  EXPECT_EQ(raw.text(), "42");
  runtime::RemoteObject ro;
  EXPECT_TRUE(parseRemoteObject(num, &ro));
  EXPECT_EQ(ro.type, "number");
  std::string s;
  EXPECT_FALSE(parseRemoteObject(num, &s));  // the decoder's error

  // A page's value is decoded like any JSON: member names match without
  // regard to letter case (an exact match first), a repeated name is no
  // error and the last one wins.
  runtime::RemoteObject obj;
  obj.type = "object";
  obj.value = json::RawMessage(R"({"Width":640,"HEIGHT":480,"x":1,"X":2,"scale":1,"scale":2})");
  page::Viewport vp;
  ASSERT_TRUE(parseRemoteObject(obj, &vp));
  EXPECT_EQ(vp.width, 640);
  EXPECT_EQ(vp.height, 480);
  EXPECT_EQ(vp.scale, 2);
  // Both "x":1 and "X":2 land in x, and the later one wins although the earlier name matched
  // exactly.
  EXPECT_EQ(vp.x, 2);
  // Protocol messages keep their strict rules.
  EXPECT_FALSE(json::Unmarshal(json::RawMessage(R"({"scale":1,"scale":2})"), vp));
}

}  // namespace
}  // namespace pixtrand::cdp
