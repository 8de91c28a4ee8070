/*
 * Checks the sandbox command as far as it goes without building a real sandbox. The two text
 * parsers are called directly with tables of inputs, while the steps are reached through full
 * command lines: parseAndRun parses them with CLI11 and runs the chosen step, turning a parse
 * error and a failed step alike into a base::Status whose message the tests compare. What depends
 * on the machine is fenced in: run is tried in a forked child with namespaces of its own, and the
 * probe behind supported is pointed at a shell script.
 */
#include "cmd/sandbox/sandbox_cmd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sandbox/supported.h"
#include "traces/context.h"
#include "traces/log_trace_ids.h"

namespace pixtrand::cmd::sandbox {
namespace {

using ::testing::HasSubstr;

// Only the first two colons split the text, so "/data:/data:rw:x" has the option "rw:x", and an
// empty third part counts as absent, which means read-only. ".." is refused as a whole path
// component only: "/in/.." fails, "/a..b/..c" parses. Rows with an error leave want empty, as it
// is compared only after a successful parse.
TEST(ParseBindMountTest, Table) {
  const struct {
    const char* text;
    const char* error;  // nullptr: parses
    pixtrand::sandbox::BindMount want;
  } cases[] = {
      {"/data:/data", nullptr, {"/data", "/data", false}},
      {"/data:/data:rw", nullptr, {"/data", "/data", true}},
      {"/data:/data:", nullptr, {"/data", "/data", false}},
      {"/host/a:/in/b", nullptr, {"/host/a", "/in/b", false}},
      {"/data:/data:ro", "invalid mount option (must be rw or absent): ro", {}},
      {"/data:/data:rw:x", "invalid mount option (must be rw or absent): rw:x", {}},
      {"data:/data", "host path must be absolute: data", {}},
      {":/data", "host path must be absolute: ", {}},
      {"/data:data", "container path must be absolute: data", {}},
      {"/data:", "container path must be absolute: ", {}},
      {"/data", "invalid mount format, expected host_path:container_path(:rw)", {}},
      // Nothing may lead out of the new root.
      {"/etc/hostname:/../../../../tmp/x/new_file",
       "container path must not contain \"..\": /../../../../tmp/x/new_file",
       {}},
      {"/data:/in/../b", "container path must not contain \"..\": /in/../b", {}},
      {"/data:/in/..", "container path must not contain \"..\": /in/..", {}},
      {"/data/../etc/shadow:/in", "host path must not contain \"..\": /data/../etc/shadow", {}},
      {"/a..b/..c:/in/..d/e..", nullptr, {"/a..b/..c", "/in/..d/e..", false}},
      // The first failing test names the error.
      {"data:data:ro", "host path must be absolute: data", {}},
      {"/..:data", "host path must not contain \"..\": /..", {}},
  };
  for (const auto& c : cases) {
    auto got = parseBindMount(c.text);
    if (c.error == nullptr) {
      // ASSERT rather than EXPECT: it leaves the test at once, so *got is read only when there is
      // a value.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().Message(), c.error) << c.text;
    }
  }
}

// Each refused row breaks one rule: all digits zero, 31 digits instead of 32, capitals (refused,
// not folded to lowercase), and a last character "g" at the right length.
TEST(AdoptTraceTest, Table) {
  const struct {
    const char* text;
    const char* error;  // nullptr: adopted
  } cases[] = {
      {"4bf92f3577b34da6a3ce929d0e0e4736", nullptr},
      {"00000000000000000000000000000000", "invalid trace ID: trace-id can't be all zero"},
      {"4bf92f3577b34da6a3ce929d0e0e473",
       "invalid trace ID: hex encoded trace-id must have length equals to 32"},
      {"4BF92F3577B34DA6A3CE929D0E0E4736",
       "invalid trace ID: trace-id can only contain [0-9a-f] characters, all lowercase"},
      {"4bf92f3577b34da6a3ce929d0e0e473g",
       "invalid trace ID: trace-id can only contain [0-9a-f] characters, all lowercase"},
  };
  for (const auto& c : cases) {
    // The parent is an empty context, so the span context found below can come only from
    // adoptTrace.
    auto got = adoptTrace({}, c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value()) << c.text;
      const traces::SpanContext sc = traces::SpanContextFromContext(*got);
      EXPECT_EQ(sc.trace_id.Hex(), c.text);
      // --trace names a trace but no span. The ID must reach the log lines even though the span ID
      // stays invalid.
      EXPECT_FALSE(sc.span_id.IsValid());
      EXPECT_FALSE(sc.IsSampled());
      EXPECT_TRUE(sc.remote);
      // What the log handler adds as trace_id to the sandbox's lines.
      EXPECT_EQ(traces::LogTraceID(*got), c.text);
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(AdoptTraceTest, EmptyChangesNothing) {
  const base::Context ctx;
  auto got = adoptTrace(ctx, "");
  ASSERT_TRUE(got.has_value());
  // Comparing the state, not just the trace ID, also catches a child context made needlessly for
  // the empty text.
  EXPECT_EQ(got->state(), ctx.state());
}

// Parses a command line with the sandbox command under a root app and runs
// the step it names, as the root command does.
base::Status parseAndRun(std::vector<std::string> args) {
  CLI::App root("test", "pixtrand");
  // The returned step holds plain pointers to the subcommands that root owns, so root has to stay
  // alive until sub.run has returned.
  Subcommand sub = NewCmd(root);
  std::vector<const char*> argv = {"pixtrand"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  try {
    root.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    // CLI11 reports a request for help as a ParseError too, so "--help" would also end up here as
    // a failure.
    return base::Fail(std::string(e.what()));
  }
  if (!sub.app->parsed()) return base::Fail("not parsed");
  return sub.run({});
}

TEST(SandboxCmdTest, HiddenFromHelp) {
  CLI::App root("test", "pixtrand");
  NewCmd(root);
  EXPECT_THAT(root.help(), ::testing::Not(HasSubstr("_internal_sandbox")));
}

// The bad second --mount is reported although the first one is good. The row without a command is
// refused before the namespace check, so none of these rows gets as far as mounting and all can
// run in the test process itself.
TEST(SandboxCmdTest, RunChecksItsArgumentsInOrder) {
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"_internal_sandbox", "run", "--", "true"}, "--tmp is required"},
      {{"_internal_sandbox", "run", "--tmp", "/t", "--mount", "/a:/a", "--mount", "/data:/data:ro", "--",
        "true"},
       "invalid --mount value \"/data:/data:ro\": invalid mount option (must be rw or absent): ro"},
      {{"_internal_sandbox", "run", "--tmp", "/t", "--trace", "", "--"},
       "no command specified to run in sandbox"},
      {{"_internal_sandbox"}, "A subcommand is required"},
  };
  for (const auto& c : cases) {
    auto got = parseAndRun(c.args);
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
  }
}

TEST(SandboxCmdTest, RunRefusesOutsideTheNamespacesOfBootstrap) {
  // Kept inside a throwaway user and mount namespace, so that a broken
  // refusal could not reach the host's mounts.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Read before unshare: in a new user namespace getuid gives the overflow ID until a map is
    // written, and the map needs the outside ID.
    const uid_t uid = ::getuid();
    std::string message;
    // A user namespace can be made only by a single-threaded process, which the forked child is.
    // CLONE_NEWPID is left out on purpose: the child keeps its ordinary process ID, so the refusal
    // expected below is the one about process 1.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      message = "skip";
    } else {
      std::ofstream("/proc/self/setgroups") << "deny";
      std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1\n";
      auto got = parseAndRun({"_internal_sandbox", "run", "--tmp", "/tmp", "--", "true"});
      message = got ? "no error" : got.error().Message();
    }
    // The child's copy of the test state is lost when it ends, so the message goes back through
    // the pipe. _exit keeps the child from running the parent's exit handlers and remaining tests.
    [[maybe_unused]] auto n = ::write(fds[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The read loop ends only when no write end is open any more, hence the close above. A child
  // that dies early leaves the message empty, which fails the comparison.
  std::string message;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) message.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  if (message == "skip") GTEST_SKIP() << "this machine refuses unprivileged user namespaces";
  EXPECT_EQ(
      message,
      "refusing to run the sandbox outside the namespaces made by bootstrap: not process 1 of a new PID "
      "namespace");
}

TEST(SandboxCmdTest, SupportedFailsWhereTheProbeFails) {
  const std::string dir = std::filesystem::temp_directory_path() / "pixtrand-supported-test";
  std::filesystem::create_directories(dir);
  const std::string stand_in = dir + "/pixtrand";
  // What bootstrap answers where user namespaces are refused.
  std::ofstream(stand_in)
      << "#!/bin/sh\necho 'fork/exec /proc/self/exe: operation not permitted' >&2\nexit 1\n";
  ::chmod(stand_in.c_str(), 0755);
  pixtrand::sandbox::SetSupportedProgramForTesting(stand_in);
  auto refused = parseAndRun({"_internal_sandbox", "supported"});
  // Reopening truncates the script but keeps its mode, so no second chmod is needed. The second
  // call also shows that an earlier refusal is not remembered.
  std::ofstream(stand_in) << "#!/bin/sh\nexit 0\n";
  auto accepted = parseAndRun({"_internal_sandbox", "supported"});
  pixtrand::sandbox::SetSupportedProgramForTesting("");
  std::filesystem::remove_all(dir);

  // The assertions wait until the cleanup is done, because a failing ASSERT returns from the test
  // and would skip it.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "sandboxing is not supported in this environment");
  EXPECT_TRUE(accepted.has_value());
}

}  // namespace
}  // namespace pixtrand::cmd::sandbox
