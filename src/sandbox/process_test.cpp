/*
 * Runs real shell commands through RunProcess and compares the exact error texts, files and timing
 * they leave behind. The last tests replace the program that Supported starts with a script that
 * records its arguments, so its yes or no answer can be checked without entering namespaces.
 */
#include "sandbox/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "sandbox/ns_test_util.h"
#include "sandbox/supported.h"

namespace pixtrand::sandbox {
namespace {

using testing::TempDir;

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// args holds the child's whole argument vector, so "sh" appears again as its first word.
base::Status sh(const base::Context& ctx, const std::string& script, std::string dir = "") {
  ProcessOptions o;
  o.path = "sh";
  o.args = {"sh", "-c", script};
  o.dir = std::move(dir);
  return RunProcess(ctx, o);
}

TEST(ProcessTest, ReportsHowTheChildEnded) {
  EXPECT_TRUE(sh({}, "exit 0").has_value());
  EXPECT_EQ(sh({}, "exit 3").error().Message(), "exit status 3");
  EXPECT_EQ(sh({}, "kill -9 $$").error().Message(), "signal: killed");
}

// Covers three steps: lookup of a bare name in PATH, exec of a path with a slash, and the change
// to the working directory.
TEST(ProcessTest, StartFailuresNameTheProgram) {
  ProcessOptions o;
  o.path = "no-such-program-here";
  o.args = {o.path};
  EXPECT_EQ(RunProcess({}, o).error().Message(),
            "exec: \"no-such-program-here\": executable file not found in $PATH");
  o.path = "/no/such/program";
  EXPECT_EQ(RunProcess({}, o).error().Message(), "fork/exec /no/such/program: no such file or directory");
  EXPECT_EQ(sh({}, "true", "/no/such/dir").error().Message(),
            "chdir /no/such/dir: no such file or directory");
}

TEST(ProcessTest, RunsInTheGivenDirectoryWithEmptyInput) {
  TempDir dir;
  ProcessOptions o;
  o.path = "sh";
  // cat ends at once because standard input is /dev/null; an inherited terminal could keep it
  // waiting.
  o.args = {"sh", "-c", "pwd > out; cat > in"};
  o.dir = dir.path();
  o.null_stdin = true;
  ASSERT_TRUE(RunProcess({}, o).has_value());
  EXPECT_EQ(readFile(dir.path() + "/out"), dir.path() + "\n");
  EXPECT_EQ(readFile(dir.path() + "/in"), "");
}

TEST(ProcessTest, EndOfContextKillsTheChild) {
  auto scope = base::WithCancel({});
  // Declared after scope, so the thread is joined before scope is destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    scope.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  // exec replaces the shell with sleep, so the kill reaches the sleeping process itself; 30
  // seconds is far beyond the 10-second limit below, so a sleep that runs out cannot pass.
  auto result = sh(scope.ctx, "exec sleep 30");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(base::Is(result.error(), base::Canceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(ProcessTest, EndedContextStartsNothing) {
  auto scope = base::WithCancel({});
  scope.cancel();
  TempDir dir;
  auto result = sh(scope.ctx, "touch started", dir.path());
  EXPECT_TRUE(base::Is(result.error(), base::Canceled));
  // A started child would have created the file.
  EXPECT_FALSE(std::ifstream(dir.path() + "/started").good());
}

TEST(NamespaceProcessTest, ChildIsRootAndProcessOneOfItsNamespaces) {
  std::string reason;
  if (!testing::UserNamespacesAvailable(&reason)) GTEST_SKIP() << reason;
  TempDir dir;
  ProcessOptions o;
  o.path = "sh";
  o.args = {"sh", "-c", "echo $$ $(id -u) $(id -g) > ids; cat /proc/self/setgroups > setgroups"};
  o.dir = dir.path();
  o.new_namespaces = true;
  ASSERT_TRUE(RunProcess({}, o).has_value());
  // The shell's $$ is 1 as the first process of its PID namespace, and both IDs read 0.
  EXPECT_EQ(readFile(dir.path() + "/ids"), "1 0 0\n");
  EXPECT_EQ(readFile(dir.path() + "/setgroups"), "deny\n");
}

// A stand-in for the program's sandbox command that records its arguments
// and ends as told.
class SupportedTest : public ::testing::Test {
 protected:
  // Each call overwrites the script, so a test can change the outcome midway; echo joins the
  // arguments with single blanks, the form in which args() is compared.
  void useStandIn(const std::string& script) {
    const std::string path = dir_.path() + "/pixtrand";
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" > " << dir_.path() << "/args\n" << script << "\n";
    ::chmod(path.c_str(), 0755);
    SetSupportedProgramForTesting(path);
  }
  // The script goes away with dir_, so its path must not stay set for later tests.
  void TearDown() override { SetSupportedProgramForTesting(""); }
  std::string args() { return readFile(dir_.path() + "/args"); }

  TempDir dir_;
};

TEST_F(SupportedTest, YesExactlyWhenTheSandboxedTrueSucceeds) {
  useStandIn("exit 0");
  EXPECT_TRUE(Supported({}));
  EXPECT_EQ(args(), "_internal_sandbox bootstrap --tmp /tmp -- true\n");

  // What bootstrap does where user namespaces are refused.
  useStandIn("echo 'fork/exec /proc/self/exe: operation not permitted' >&2; exit 1");
  EXPECT_FALSE(Supported({}));
}

TEST_F(SupportedTest, NoWhenTheContextEndsFirst) {
  useStandIn("exec sleep 30");
  auto scope = base::WithTimeout({}, std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Supported(scope.ctx));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace pixtrand::sandbox
