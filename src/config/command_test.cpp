/*
 * Tests how options are resolved from the command line, the environment and configuration files,
 * up to the finished configuration records. Two harnesses drive the commands: runServerCommand()
 * uses the program's own flag groups and sends its arguments through PrepareArgs(), while
 * runFlags() takes a custom flag list and hands the arguments to CLI11 directly. Both attach,
 * parse and then resolve, and both turn CLI11's parse errors into a failed Result. The environment
 * and the working directory belong to the whole process, so the tests set up the variables and
 * files they depend on before they run a command.
 */
#include "config/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <random>

#include "config/logging.h"
#include "config/rate_limit_config.h"
#include "config/server_config.h"
#include "config/test_support.h"

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

namespace pixtrand::config {
namespace {

using testing::ScopedEnv;
using testing::TempWorkDir;

// Every environment variable the groups read; each case starts with all of
// them unset.
std::vector<std::string> groupEnvVars() {
  // Collected from the flag lists themselves, so a variable added to one of these groups is
  // covered without a change here.
  std::vector<std::string> names;
  for (const auto& group : {LoggingFlags(), ServerFlags(), RateLimitFlags()}) {
    for (const auto& flag : group) {
      for (const auto& source : flag.sources) {
        if (source.kind == ValueSource::Kind::kEnv) names.push_back(source.name);
      }
    }
  }
  return names;
}

// What a successful run leaves behind for the checks. The two commands are kept next to the
// records because a record cannot tell a default from an explicit value; IsSet() can.
struct Outcome {
  base::log::Level level{};
  ServerConfig server;
  RateLimitConfig rate_limit;
  std::shared_ptr<Command> root;
  std::shared_ptr<Command> cmd;
};

// Parses `pixtrand server <args>` the way the program does: the root carries
// the logging group, `server` the server and rate-limit groups; then builds
// the records.
base::Result<Outcome> runServerCommand(const std::vector<std::string>& args) {
  CLI::App app{"test", "pixtrand"};
  CLI::App* server = app.add_subcommand("server");
  // Lets options that the subcommand does not know reach the root, so that --log.level works after
  // the word server.
  server->fallthrough();
  Outcome out;
  // The app is local and dies when this function returns, while the commands live on in the
  // Outcome. That works because only Resolve() follows the option pointers into the app; checks
  // may call getters and IsSet(), but not Resolve() again.
  out.root = Command::Attach(&app, LoggingFlags());
  std::vector<Flag> flags = ServerFlags();
  // Both groups go into one Attach() call, so a name used by both would be reported as declared
  // twice.
  for (auto& f : RateLimitFlags()) flags.push_back(std::move(f));
  out.cmd = Command::Attach(server, std::move(flags));

  // PrepareArgs() skips the first entry as the program name. The pointers refer to the strings in
  // args, which outlive their use here.
  std::vector<const char*> raw = {"pixtrand", "server"};
  for (const auto& a : args) raw.push_back(a.c_str());
  std::vector<std::string> argv = PrepareArgs(app, static_cast<int>(raw.size()), raw.data());
  std::reverse(argv.begin(), argv.end());  // CLI11 takes the arguments reversed
  try {
    app.parse(std::move(argv));
  } catch (const CLI::ParseError& e) {
    // The prefix sets errors raised by CLI11 itself apart from those of Resolve(), which begin
    // with "invalid value".
    return base::Fail(std::string("command line: ") + e.what());
  }
  // The root goes first, so with a bad log level and a bad server option the log level is the one
  // reported.
  if (auto st = out.root->Resolve(); !st) return base::Fail(st.error());
  if (auto st = out.cmd->Resolve(); !st) return base::Fail(st.error());
  auto level = LoggingConfigFromCommand(*out.root);
  if (!level) return base::Fail(level.error());
  out.level = *level;
  // Building a record can still fail after every option has resolved. An unknown TLS version is
  // caught at this stage, which is why its message lacks the flag and source that Resolve() would
  // name.
  auto server_cfg = ServerConfigFromCommand(*out.cmd);
  if (!server_cfg) return base::Fail(server_cfg.error());
  out.server = *server_cfg;
  auto rate_limit = RateLimitConfigFromCommand(*out.cmd);
  if (!rate_limit) return base::Fail(rate_limit.error());
  out.rate_limit = *rate_limit;
  return out;
}

// One row of the Precedence table. Rows use designated initializers, which C++20 accepts only in
// declaration order, so moving a field here breaks the rows that name it.
struct Case {
  std::string name{};
  std::vector<std::string> args{};
  std::map<std::string, std::string> env{};    // set, possibly to the empty text
  std::map<std::string, std::string> files{};  // written into the working directory
  // Compared for equality, so a change of wording in a parse or validation message shows up here.
  std::string want_error{};                    // the whole message; empty: success
  // Runs only when success is expected; a row without it merely asserts that the command resolves.
  std::function<void(const Outcome&)> check{};
};

// Has to return void, as the ASSERT macros require. A failed ASSERT leaves only this function, so
// the remaining rows still run, and the trace puts the name of the row into the failure output.
void runCase(const Case& c) {
  SCOPED_TRACE(c.name);
  TempWorkDir dir;
  ScopedEnv env;
  // Clears the variables before setting those of the row; the other order would wipe the row's own
  // values.
  for (const auto& name : groupEnvVars()) env.Unset(name);
  for (const auto& [name, value] : c.env) env.Set(name, value);
  for (const auto& [name, content] : c.files) dir.Write(name, content);

  auto got = runServerCommand(c.args);
  // A row that expects an error ends here, so its check, if it had one, would not be called.
  if (!c.want_error.empty()) {
    ASSERT_FALSE(got) << "expected error: " << c.want_error;
    EXPECT_EQ(got.error().Message(), c.want_error);
    return;
  }
  ASSERT_TRUE(got) << got.error().Message();
  if (c.check) c.check(*got);
}

// Runs a table of whole commands. The rows cover the order of the sources, empty texts, lists, the
// TLS version, numbers and durations at their limits, booleans and unusable files.
TEST(CommandTest, Precedence) {
  // For the lists, note that a source yields a single text that is split at commas. The JSON array
  // with the items "a" and "b,c" therefore gives three tokens, and "a, b" keeps the space in front
  // of b.
  const Case cases[] = {
      {.name = "command line beats environment and file",
       .args = {"--server.addr", ":1"},
       .env = {{"SERVER_ADDR", ":2"}},
       .files = {{"config.yaml", "server:\n  addr: \":3\"\n"}},
       .check = [](const Outcome& o) { EXPECT_EQ(o.server.Addr, ":1"); }},
      {.name = "environment beats file",
       .env = {{"SERVER_ADDR", ":2"}},
       .files = {{"config.yaml", "server:\n  addr: \":3\"\n"}},
       .check = [](const Outcome& o) { EXPECT_EQ(o.server.Addr, ":2"); }},
      {.name = "nested key in config.yaml",
       .files = {{"config.yaml", "server:\n  addr: \":3\"\n"}},
       .check = [](const Outcome& o) { EXPECT_EQ(o.server.Addr, ":3"); }},
      {.name = "config.yml beats config.json",
       .files = {{"config.yml", "server:\n  addr: \":4\"\n"},
                 {"config.json", R"({"server": {"addr": ":5"}})"}},
       .check = [](const Outcome& o) { EXPECT_EQ(o.server.Addr, ":4"); }},
      {.name = "config.json alone",
       .files = {{"config.json", R"({"server": {"addr": ":5"}})"}},
       .check = [](const Outcome& o) { EXPECT_EQ(o.server.Addr, ":5"); }},
      {.name = "files are consulted per option",
       .files = {{"config.yaml", "server:\n  key-file: k.pem\n"},
                 {"config.yml", "server:\n  key-file: other.pem\n  addr: \":6\"\n"}},
       .check =
           [](const Outcome& o) {
             // The key file is in both files and config.yaml wins, yet the address, missing there,
             // still comes from config.yml. A file that has one option does not shut out the later
             // files for another.
             EXPECT_EQ(o.server.KeyFile, "k.pem");
             EXPECT_EQ(o.server.Addr, ":6");
           }},
      {.name = "an empty command-line value beats the environment",
       .args = {"--server.addr", ""},
       .env = {{"SERVER_ADDR", ":2"}},
       .check = [](const Outcome& o) { EXPECT_EQ(o.server.Addr, ""); }},
      {.name = "an empty value after '=' does not take the next argument",
       .args = {"--server.addr=", "--server.key-file=k.pem"},
       .env = {{"SERVER_ADDR", ":2"}},
       .check =
           [](const Outcome& o) {
             // PrepareArgs() turns the first argument into --server.addr and an empty text. The
             // key file, checked next, shows that the following argument was not swallowed as the
             // address.
             EXPECT_EQ(o.server.Addr, "");
             EXPECT_EQ(o.server.KeyFile, "k.pem");
           }},
      {.name = "an empty value after '=' on the root's option, before the subcommand's",
       .args = {"--log.level=", "--server.addr=:7"},
       .want_error = "invalid value \"\" for flag --log.level on the command line: unknown log level: "},
      {.name = "an empty boolean after '=' is false",
       .args = {"--rate-limit.disabled=", "--server.addr=:8"},
       .env = {{"RATE_LIMIT_DISABLED", "true"}},
       .check =
           [](const Outcome& o) {
             // The argument arrives at the parser as --rate-limit.disabled=false, an explicit
             // value, and so it beats the true in the environment.
             EXPECT_FALSE(o.rate_limit.Disabled);
             EXPECT_EQ(o.server.Addr, ":8");
           }},
      {.name = "flat dotted key at the top level is not found",
       .files = {{"config.yaml", "server.addr: \":3\"\n"}},
       .check = [](const Outcome& o) { EXPECT_EQ(o.server.Addr, ":8081"); }},
      {.name = "empty SERVER_ADDR gives an empty address and stops the search",
       .env = {{"SERVER_ADDR", ""}},
       .files = {{"config.yaml", "server:\n  addr: \":3\"\n"}},
       .check =
           [](const Outcome& o) {
             // A variable set to the empty text counts as found. The ":3" in the file is never
             // looked up, and the option counts as set although its text is empty.
             EXPECT_EQ(o.server.Addr, "");
             EXPECT_TRUE(o.cmd->IsSet(kServerAddrFlag));
           }},
      {.name = "empty RATE_LIMIT_HEADROOM keeps the default, files not consulted",
       .env = {{"RATE_LIMIT_HEADROOM", ""}},
       .files = {{"config.yaml", "rate-limit:\n  headroom: 5\n"}},
       .check =
           [](const Outcome& o) {
             // The default is 33554432, which is 0x2000000. Empty text makes resolveSourceText()
             // return early without marking the option as set, and the search has ended by then,
             // so the 5 in the file has no effect.
             EXPECT_EQ(o.rate_limit.Headroom, 33554432u);
             EXPECT_FALSE(o.cmd->IsSet(kRateLimitHeadroomFlag));
           }},
      {.name = "empty RATE_LIMIT_DISABLED means false",
       .env = {{"RATE_LIMIT_DISABLED", ""}},
       .files = {{"config.yaml", "rate-limit:\n  disabled: true\n"}},
       .check =
           [](const Outcome& o) {
             // Unlike the headroom row above, the empty text is parsed here as "false" and stored,
             // so IsSet() is true. The true in the file is not consulted.
             EXPECT_FALSE(o.rate_limit.Disabled);
             EXPECT_TRUE(o.cmd->IsSet(kRateLimitDisabledFlag));
           }},
      {.name = "empty LOG_LEVEL fails validation",
       .env = {{"LOG_LEVEL", ""}},
       .want_error = "invalid value \"\" for flag --log.level from environment variable LOG_LEVEL: "
                     "unknown log level: "},
      {.name = "LOG_LEVEL in upper case",
       .env = {{"LOG_LEVEL", "DEBUG"}},
       .check = [](const Outcome& o) { EXPECT_EQ(o.level, base::log::Level::kDebug); }},
      {.name = "log.level after the subcommand name",
       .args = {"--log.level", "warn"},
       .check = [](const Outcome& o) { EXPECT_EQ(o.level, base::log::Level::kWarn); }},
      {.name = "log.level from the file",
       .files = {{"config.yaml", "log:\n  level: error\n"}},
       .check = [](const Outcome& o) { EXPECT_EQ(o.level, base::log::Level::kError); }},
      {.name = "AUTH_TOKEN splits at commas",
       .env = {{"AUTH_TOKEN", "a,b"}},
       .check = [](const Outcome& o) { EXPECT_THAT(o.server.AuthTokens, ElementsAre("a", "b")); }},
      {.name = "AUTH_TOKEN items are not trimmed",
       .env = {{"AUTH_TOKEN", "a, b"}},
       .check = [](const Outcome& o) { EXPECT_THAT(o.server.AuthTokens, ElementsAre("a", " b")); }},
      {.name = "empty AUTH_TOKEN keeps the default token",
       .env = {{"AUTH_TOKEN", ""}},
       .check =
           [](const Outcome& o) {
             // A list option with empty text returns before any splitting, so the default stays;
             // it does not become a list with one empty item.
             EXPECT_THAT(o.server.AuthTokens, ElementsAre(PIXTRAND_DEFAULT_AUTH_TOKEN));
           }},
      {.name = "aliases add to one list and replace the default",
       .args = {"--server.token", "a", "--server.tokens", "b"},
       .env = {{"AUTH_TOKEN", "c"}},
       .check =
           [](const Outcome& o) {
             // The aliases are names of one CLI11 option, so their texts arrive together in the
             // order typed. They fill a list that starts empty, which drops the default, and the c
             // from the environment is not read.
             EXPECT_THAT(o.server.AuthTokens, ElementsAre("a", "b"));
             EXPECT_THAT(o.server.AuthTokens, Not(Contains(PIXTRAND_DEFAULT_AUTH_TOKEN)));
           }},
      {.name = "a command-line value holding commas",
       .args = {"--server.auth-token=a,b", "--server.auth-tokens", "c"},
       .check = [](const Outcome& o) { EXPECT_THAT(o.server.AuthTokens, ElementsAre("a", "b", "c")); }},
      {.name = "YAML sequence of tokens",
       .files = {{"config.yaml", "server:\n  auth-token:\n    - a\n    - b\n"}},
       .check = [](const Outcome& o) { EXPECT_THAT(o.server.AuthTokens, ElementsAre("a", "b")); }},
      {.name = "JSON array of tokens",
       .files = {{"config.json", R"({"server": {"auth-token": ["a", "b,c"]}})"}},
       .check = [](const Outcome& o) { EXPECT_THAT(o.server.AuthTokens, ElementsAre("a", "b", "c")); }},
      {.name = "no option given: defaults",
       .check =
           [](const Outcome& o) {
             EXPECT_EQ(o.level, base::log::Level::kInfo);
             // Comparing whole records pins the defaults in one place; a deliberate change of a
             // default has to be repeated here.
             EXPECT_EQ(o.server,
                       (ServerConfig{":8081", {PIXTRAND_DEFAULT_AUTH_TOKEN}, "", "", TLSVersion("1.2")}));
             EXPECT_EQ(o.rate_limit, (RateLimitConfig{false, 5, 50ms, 3, 0, 0, 67108864, 33554432}));
             // The address has a value, but it came from the default, so the option does not count
             // as set.
             EXPECT_FALSE(o.cmd->IsSet(kServerAddrFlag));
           }},
      {.name = "certificate aliases",
       .args = {"--server.cert", "c.pem", "--server.key", "k.pem"},
       .check =
           [](const Outcome& o) {
             // The records are filled through the primary names, so this shows that a value given
             // under an alias ends up in the same option.
             EXPECT_EQ(o.server.CertificateFile, "c.pem");
             EXPECT_EQ(o.server.KeyFile, "k.pem");
           }},
      {.name = "TLS 1.4 is unknown",
       .args = {"--server.min-tls-version", "1.4"},
       .want_error = "invalid server min-tls-version: unknown TLS version: 1.4"},
      {.name = "TLS1.2 is unknown",
       .env = {{"SERVER_MIN_TLS_VERSION", "TLS1.2"}},
       .want_error = "invalid server min-tls-version: unknown TLS version: TLS1.2"},
      {.name = "TLS 1.3 from the file",
       .files = {{"config.yaml", "server:\n  min-tls-version: \"1.3\"\n"}},
       .check = [](const Outcome& o) { EXPECT_EQ(o.server.MinTLSVersion.ToTLSConstant().value(), 0x0304); }},
      {.name = "decay 0 fails validation",
       .env = {{"RATE_LIMIT_PROCESS_TRACKER_DECAY", "0"}},
       .want_error =
           "invalid value \"0\" for flag --rate-limit.process-tracker.decay from environment variable "
           "RATE_LIMIT_PROCESS_TRACKER_DECAY: rate-limit.process-tracker.decay must be at least 1"},
      {.name = "decay 1 passes",
       .args = {"--rate-limit.process-tracker.decay", "1"},
       .check = [](const Outcome& o) { EXPECT_EQ(o.rate_limit.TrackerDecay, 1); }},
      {.name = "negative decay on the command line fails",
       .args = {"--rate-limit.process-tracker.decay", "-1"},
       .want_error = "invalid value \"-1\" for flag --rate-limit.process-tracker.decay on the command line: "
                     "rate-limit.process-tracker.decay must be at least 1"},
      {.name = "interval 999us fails validation",
       .args = {"--rate-limit.process-tracker.interval=999\xC2\xB5s"},
       .want_error = "invalid value \"999\xC2\xB5s\" for flag --rate-limit.process-tracker.interval on the "
                     "command line: rate-limit.process-tracker.interval must be at least 1ms"},
      {.name = "interval 1ms passes",
       .env = {{"RATE_LIMIT_PROCESS_TRACKER_INTERVAL", "1ms"}},
       .check = [](const Outcome& o) { EXPECT_EQ(o.rate_limit.TrackerInterval, 1ms); }},
      {.name = "bare 50 in a file has no unit",
       .files = {{"config.yaml", "rate-limit:\n  process-tracker:\n    interval: 50\n"}},
       .want_error =
           "invalid value \"50\" for flag --rate-limit.process-tracker.interval from config.yaml key "
           "rate-limit.process-tracker.interval: missing unit in duration \"50\""},
      {.name = "bare 0 in a file parses, then fails validation",
       .files = {{"config.yaml", "rate-limit:\n  process-tracker:\n    interval: 0\n"}},
       .want_error =
           "invalid value \"0\" for flag --rate-limit.process-tracker.interval from config.yaml key "
           "rate-limit.process-tracker.interval: rate-limit.process-tracker.interval must be at least "
           "1ms"},
      {.name = "hexadecimal headroom in a file",
       .files = {{"config.yaml", "rate-limit:\n  headroom: 0x2000000\n"}},
       .check = [](const Outcome& o) { EXPECT_EQ(o.rate_limit.Headroom, 33554432u); }},
      {.name = "hexadecimal headroom in the environment",
       .env = {{"RATE_LIMIT_HEADROOM", "0x2000000"}},
       .check = [](const Outcome& o) { EXPECT_EQ(o.rate_limit.Headroom, 33554432u); }},
      {.name = "uint32 limit out of range",
       .env = {{"RATE_LIMIT_MAX_LIMIT", "4294967296"}},
       .want_error = "invalid value \"4294967296\" for flag --rate-limit.max-limit from environment variable "
                     "RATE_LIMIT_MAX_LIMIT: out of range for an unsigned 32-bit integer"},
      {.name = "bool spellings and bare flag",
       .args = {"--rate-limit.disabled"},
       .check = [](const Outcome& o) { EXPECT_TRUE(o.rate_limit.Disabled); }},
      {.name = "bool written on the command line",
       .args = {"--rate-limit.disabled=F"},
       .env = {{"RATE_LIMIT_DISABLED", "true"}},
       .check = [](const Outcome& o) { EXPECT_FALSE(o.rate_limit.Disabled); }},
      {.name = "bool from a file",
       .files = {{"config.json", R"({"rate-limit": {"disabled": true}})"}},
       .check = [](const Outcome& o) { EXPECT_TRUE(o.rate_limit.Disabled); }},
      {.name = "bool garbage",
       .args = {"--rate-limit.disabled=yes"},
       .want_error = "invalid value \"yes\" for flag --rate-limit.disabled on the command line: not a valid "
                     "boolean (want true or false)"},
      {.name = "invalid config.yaml is ignored",
       .files = {{"config.yaml", "server: [unclosed\n  addr: :3\n"},
                 {"config.yml", "server:\n  addr: \":4\"\n"}},
       .check = [](const Outcome& o) { EXPECT_EQ(o.server.Addr, ":4"); }},
      {.name = "invalid config.yaml alone leaves the defaults",
       .files = {{"config.yaml", "{{{: : :\n\t- ]"}},
       .check = [](const Outcome& o) { EXPECT_EQ(o.server.Addr, ":8081"); }},
      {.name = "a value under a scalar parent is not found",
       .files = {{"config.yaml", "server: 5\nrate-limit:\n  min-limit: 7\n"}},
       .check =
           [](const Outcome& o) {
             // With "server: 5" there is nothing below server to look up, so the address falls
             // back to its default. The file as a whole stays valid, and the limit is still read
             // from it.
             EXPECT_EQ(o.server.Addr, ":8081");
             EXPECT_EQ(o.rate_limit.MinLimit, 7u);
           }},
      {.name = "a null value is not an option",
       .files = {{"config.yaml", "server:\n  addr:\n"}, {"config.json", R"({"server": {"addr": ":5"}})"}},
       .check = [](const Outcome& o) { EXPECT_EQ(o.server.Addr, ":5"); }},
      {.name = "unknown command-line option",
       .args = {"--server.nope"},
       .want_error = "command line: The following argument was not expected: --server.nope"},
  };
  for (const auto& c : cases) runCase(c);
}

// A command with custom flags, parsed from the given arguments.
base::Result<std::shared_ptr<Command>> runFlags(std::vector<Flag> flags, std::vector<std::string> args) {
  // No PrepareArgs() here: the arguments must already be in a form that CLI11 reads as intended,
  // so "--name=" does not belong in these tests.
  CLI::App app{"test", "t"};
  auto cmd = Command::Attach(&app, std::move(flags));
  // The vector overload of parse() takes its arguments from the back.
  std::reverse(args.begin(), args.end());
  try {
    app.parse(std::move(args));
  } catch (const CLI::ParseError& e) {
    return base::Fail(std::string(e.what()));
  }
  if (auto st = cmd->Resolve(); !st) return base::Fail(st.error());
  // The app is gone once this returns, so callers may use the getters but must not resolve again.
  return cmd;
}

// Fits only options of type kInt64, since std::get throws for any other alternative.
base::Status atLeastOne(const FlagValue& v) {
  if (std::get<int64_t>(v) < 1) return base::Fail("must be at least 1");
  return base::Ok();
}

// The default of 0 breaks the option's own rule on purpose. If it were ever validated, the first
// two runs would fail.
TEST(CommandTest, DefaultsAreNeverValidated) {
  TempWorkDir dir;
  ScopedEnv env;
  env.Unset("T_N");
  // Counts validator calls across all three runs. It is captured by reference, so copies of the
  // validator made along the way add to the same counter.
  int calls = 0;
  // Builds a fresh list for each run, because runFlags() takes the list over.
  auto flags = [&] {
    return std::vector<Flag>{Flag{.name = "n",
                                  .sources = FromConfig("n", {"T_N"}),
                                  .type = FlagType::kInt64,
                                  .default_value = int64_t{0},
                                  .validate = [&](const FlagValue& v) {
                                    ++calls;
                                    return atLeastOne(v);
                                  }}};
  };
  auto got = runFlags(flags(), {});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->Int64("n"), 0);
  // An empty environment value keeps the (invalid) default, unvalidated.
  env.Set("T_N", "");
  // The variable is present but empty, which for an integer returns before parsing and validation.
  got = runFlags(flags(), {});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->Int64("n"), 0);
  EXPECT_EQ(calls, 0);
  // An explicit value is validated.
  env.Set("T_N", "0");
  got = runFlags(flags(), {});
  ASSERT_FALSE(got);
  // Only the end is compared; the message begins with the value and the flag name.
  EXPECT_THAT(got.error().Message(), EndsWith("from environment variable T_N: must be at least 1"));
  // The explicit 0 equals the default and is rejected all the same: what counts is where a value
  // comes from, not what it is.
  EXPECT_EQ(calls, 1);
}

// Two variables feed one option, and the one listed first has to win whenever it is present.
TEST(CommandTest, EnvironmentVariablesInOrder) {
  TempWorkDir dir;
  ScopedEnv env;
  auto flags = [] {
    return std::vector<Flag>{Flag{.name = "zone",
                                  .sources = FromConfig("zone", {"T_FIRST", "T_SECOND"}),
                                  .default_value = std::string("UTC")}};
  };
  env.Unset("T_FIRST");
  env.Set("T_SECOND", "second");
  // The temporary Result keeps the command alive until the end of the statement, and String()
  // returns a copy.
  EXPECT_EQ(runFlags(flags(), {}).value()->String("zone"), "second");
  env.Set("T_FIRST", "first");
  EXPECT_EQ(runFlags(flags(), {}).value()->String("zone"), "first");
  // Present but empty still ends the search.
  env.Set("T_FIRST", "");
  // Neither "second" nor the default "UTC" may take over here.
  EXPECT_EQ(runFlags(flags(), {}).value()->String("zone"), "");
}

// Records what the validator is given at each call, to pin down that it runs once per occurrence
// and sees the list as grown so far.
TEST(CommandTest, ListValidationSeesAllItemsSoFar) {
  TempWorkDir dir;
  std::vector<std::vector<std::string>> seen;
  auto flags = std::vector<Flag>{Flag{.name = "header",
                                      .aliases = {"headers"},
                                      .type = FlagType::kStringList,
                                      .default_value = std::vector<std::string>{"x=y"},
                                      .validate = [&](const FlagValue& v) -> base::Status {
                                        const auto& items = std::get<std::vector<std::string>>(v);
                                        seen.push_back(items);
                                        for (const auto& item : items) {
                                          if (item.find('=') == std::string::npos) {
                                            return base::Fail("missing =: " + item);
                                          }
                                        }
                                        return base::Ok();
                                      }}};
  // The validator first gets a=1 and b=2, then these two and c, where it fails. The third
  // occurrence, d=4, is neither split nor validated.
  auto got = runFlags(flags, {"--header", "a=1,b=2", "--headers", "c", "--header", "d=4"});
  ASSERT_FALSE(got);
  // The message shows the text of the failing occurrence and not the whole list, and it uses the
  // primary name although the value was given under --headers.
  EXPECT_EQ(got.error().Message(), "invalid value \"c\" for flag --header on the command line: missing =: c");
  // Exactly two calls: a third entry would mean that resolving went on after the failure.
  EXPECT_THAT(seen, ElementsAre(ElementsAre("a=1", "b=2"), ElementsAre("a=1", "b=2", "c")));
}

// The file holds both spellings, so a lookup by the option name instead of the source's key would
// find "hyphen" and fail the test.
TEST(CommandTest, FileKeyMayDifferFromName) {
  TempWorkDir dir;
  dir.Write("config.yaml", "tracing:\n  service-name: hyphen\n  service_name: underscore\n");
  auto got = runFlags({Flag{.name = "tracing.service-name",
                            .sources = FromConfig("tracing.service_name", {}),
                            .default_value = std::string("pixtrand")}},
                      {});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->String("tracing.service-name"), "underscore");
}

// An option without sources runs through no source lookup at all. The file key and the variable
// are decoys that match its name, and neither may influence the result.
TEST(CommandTest, CommandLineOnlyOption) {
  TempWorkDir dir;
  dir.Write("config.yaml", "interval: 5s\n");
  ScopedEnv env;
  env.Set("INTERVAL", "7s");
  auto flags = [] {
    return std::vector<Flag>{
        Flag{.name = "interval", .type = FlagType::kDuration, .default_value = base::Duration(100ms)}};
  };
  EXPECT_EQ(runFlags(flags(), {}).value()->Duration("interval"), 100ms);
  // The same option still takes an explicit value from the command line.
  EXPECT_EQ(runFlags(flags(), {"--interval", "2s"}).value()->Duration("interval"), 2s);
}

// The default is false, so the value alone cannot show whether someone asked for false. The second
// run sets exactly the default value and expects IsSet() to tell the difference.
TEST(CommandTest, IsSetForBooleans) {
  TempWorkDir dir;
  ScopedEnv env;
  auto flags = [] {
    return std::vector<Flag>{Flag{.name = "insecure",
                                  .sources = FromConfig("insecure", {"T_INSECURE"}),
                                  .type = FlagType::kBool,
                                  .default_value = false}};
  };
  env.Unset("T_INSECURE");
  auto got = runFlags(flags(), {});
  EXPECT_FALSE(got.value()->IsSet("insecure"));
  env.Set("T_INSECURE", "false");
  got = runFlags(flags(), {});
  EXPECT_TRUE(got.value()->IsSet("insecure"));
  EXPECT_FALSE(got.value()->Bool("insecure"));
  env.Unset("T_INSECURE");
  // With the variable removed again, only the command line can have set the option.
  got = runFlags(flags(), {"--insecure=true"});
  EXPECT_TRUE(got.value()->IsSet("insecure"));
  EXPECT_TRUE(got.value()->Bool("insecure"));
}

// Covers both ways a secret could leak: through an error message and through the default printed
// in the help.
TEST(CommandTest, SensitiveValuesStayOutOfMessagesAndHelp) {
  TempWorkDir dir;
  auto flags = [] {
    return std::vector<Flag>{Flag{.name = "token",
                                  .type = FlagType::kDuration,  // a type whose parse error repeats the value
                                  .default_value = base::Duration(0),
                                  .help = "A secret.",
                                  .sensitive = true},
                             Flag{.name = "addr", .default_value = std::string(":8081"), .help = "Where."}};
  };
  // The text is no duration, so parsing fails. The value has to be kept out twice: invalid()
  // leaves it out of its own part, and apply() replaces the parse error, which would repeat it.
  auto got = runFlags(flags(), {"--token", "hunter2"});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), Not(HasSubstr("hunter2")));
  // The flag name must remain, or the user could not tell which option was refused.
  EXPECT_THAT(got.error().Message(), HasSubstr("--token"));

  // Needs no parsing, because Attach() already writes the help texts. The returned command may be
  // dropped at once, as the app owns the options and their descriptions.
  CLI::App app{"test", "t"};
  Command::Attach(&app, {Flag{.name = "server.auth-token",
                              .type = FlagType::kStringList,
                              .default_value = std::vector<std::string>{"s3cr3t-default"},
                              .help = "Token.",
                              .sensitive = true},
                         Flag{.name = "addr", .default_value = std::string(":8081"), .help = "Where."}});
  const std::string help = app.help();
  EXPECT_THAT(help, Not(HasSubstr("s3cr3t-default")));
  EXPECT_THAT(help, HasSubstr("--server.auth-token"));
  // The counterpart of the first check: an ordinary default does appear, so the secret is not
  // missing merely because no defaults are printed.
  EXPECT_THAT(help, HasSubstr("(default: \":8081\")"));
}

// These mistakes lie in the program and not in the input, so they throw instead of returning an
// error.
TEST(CommandTest, MalformedFlagListsAreProgrammingErrors) {
  CLI::App app{"test", "t"};
  // The type says integer while the default holds a string, so the type and the variant index
  // differ and checkFlags() throws before any option is added.
  EXPECT_THROW(
      Command::Attach(&app, {Flag{.name = "n", .type = FlagType::kInt64, .default_value = std::string()}}),
      std::logic_error);
  CLI::App app2{"test", "t"};
  auto cmd =
      Command::Attach(&app2, {Flag{.name = "n", .type = FlagType::kInt64, .default_value = int64_t{1}}});
  // Getters can be tested without a parse or Resolve(), since Attach() stores the defaults. The
  // first call finds the option with another type; the second finds no such name.
  EXPECT_THROW(cmd->String("n"), std::logic_error);
  EXPECT_THROW(cmd->Int64("m"), std::logic_error);
}

// Whatever the environment holds, resolving ends with a value or an error,
// never a crash.
TEST(CommandTest, GarbageEnvironmentValues) {
  // The fixed seed makes a failure repeatable. The standard defines the output of mt19937, and
  // using plain remainders instead of a library distribution keeps the values the same on every
  // platform.
  std::mt19937 rng(42);
  // Handpicked texts: very long ones, broken digit separators and signs, and numbers just past a
  // limit. 9223372036854775808 is one more than a signed 64-bit integer holds, and the duration is
  // one nanosecond more than that many nanoseconds can express.
  const std::vector<std::string> fixed = {std::string(1 << 20, '9'),
                                          std::string(100000, ','),
                                          "\xff\xfe\x80",
                                          "0x",
                                          "0b2",
                                          "1__0",
                                          "_1",
                                          "1_",
                                          "--1",
                                          "+-1",
                                          "1e999999",
                                          "nan",
                                          "inf",
                                          "9223372036854775808",
                                          "-9223372036854775809",
                                          "2562047h47m16.854775808s",
                                          "\x01\x02\x1b[31m",
                                          "\xC2\xB5s"};
  for (int round = 0; round < 200; ++round) {
    TempWorkDir dir;
    ScopedEnv env;
    for (const auto& name : groupEnvVars()) {
      std::string value;
      // Rounds 0 to 17 use the 18 fixed texts, one per round and the same for every variable; the
      // remaining 182 rounds use random bytes.
      if (round < static_cast<int>(fixed.size())) {
        value = fixed[static_cast<size_t>(round)];
      } else {
        // Lengths run from 0 to 23, so the empty text occurs too. Bytes run from 1 to 255: a zero
        // byte would end an environment value early.
        const size_t len = rng() % 24;
        for (size_t i = 0; i < len; ++i) value += static_cast<char>(1 + rng() % 255);
      }
      env.Set(name, value);
    }
    // No arguments are given, because an option named on the command line would not read its
    // variable.
    auto got = runServerCommand({});
    // Either outcome is accepted, as some texts are valid for some options; a failure only has to
    // explain itself.
    if (!got) {
      EXPECT_FALSE(got.error().Message().empty());
    }
  }
}

// The value is 1048576 digits long and has no unit, so it fails as a duration. Two places keep it
// out of the message: showValue() cuts the quoted text at 128 bytes, and apply() replaces the
// parse error, which would repeat the value in full.
TEST(CommandTest, LongValuesAreCutInMessages) {
  TempWorkDir dir;
  ScopedEnv env;
  // Without this, a variable left over from outside could fail first and hide the error under
  // test.
  for (const auto& name : groupEnvVars()) env.Unset(name);
  env.Set("RATE_LIMIT_PROCESS_TRACKER_INTERVAL", std::string(1 << 20, '7'));
  auto got = runServerCommand({});
  ASSERT_FALSE(got);
  // The bound leaves room for the cut value, the flag name and the source. The failure output is
  // cut as well, so a regression does not print a megabyte.
  EXPECT_LT(got.error().Message().size(), 1024u) << got.error().Message().substr(0, 300);
  // The source must still be named, since the cut value alone gives little help in finding it.
  EXPECT_THAT(got.error().Message(), HasSubstr("RATE_LIMIT_PROCESS_TRACKER_INTERVAL"));
}

}  // namespace
}  // namespace pixtrand::config
