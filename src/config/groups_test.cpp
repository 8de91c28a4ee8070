/*
 * Checks the option tables and the converters that turn option text into typed settings. The
 * logging, server and rate-limit tables are read by position, so reordering or renaming an option
 * fails here as well as changing one. The log level and TLS version converters are called directly
 * with good and bad text. Two cases attach flags to a CLI11 app: one inspects the rendered help,
 * the other resolves a command and converts its value.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "config/logging.h"
#include "config/rate_limit_config.h"
#include "config/server_config.h"
#include "config/test_support.h"

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace pixtrand::config {
namespace {

TEST(LogLevelTest, ToLevel) {
  EXPECT_EQ(LogLevel("debug").ToLevel().value(), base::log::Level::kDebug);
  EXPECT_EQ(LogLevel("Info").ToLevel().value(), base::log::Level::kInfo);
  EXPECT_EQ(LogLevel("WARN").ToLevel().value(), base::log::Level::kWarn);
  EXPECT_EQ(LogLevel("eRRoR").ToLevel().value(), base::log::Level::kError);
  // Only the exact word "warn" counts, in any case; the longer "Warning" is refused, and the
  // message quotes it with its capital letter intact.
  EXPECT_EQ(LogLevel("Warning").ToLevel().error().Message(), "unknown log level: Warning");
  EXPECT_EQ(LogLevel("").ToLevel().error().Message(), "unknown log level: ");
  EXPECT_EQ(LogLevel("info").String(), "info");
}

TEST(TLSVersionTest, ToTLSConstant) {
  EXPECT_EQ(TLSVersion("1.0").ToTLSConstant().value(), 0x0301);
  EXPECT_EQ(TLSVersion("1.1").ToTLSConstant().value(), 0x0302);
  EXPECT_EQ(TLSVersion("1.2").ToTLSConstant().value(), 0x0303);
  EXPECT_EQ(TLSVersion("1.3").ToTLSConstant().value(), 0x0304);
  // The whole text must match: a prefix, a trailing space or a shortened "1" fails, and the
  // message repeats the input unchanged, even when it is empty.
  for (const char* bad : {"1.4", "TLS1.2", "1.2 ", "1", "v1.3", ""}) {
    EXPECT_EQ(TLSVersion(bad).ToTLSConstant().error().Message(), std::string("unknown TLS version: ") + bad);
  }
}

// Keeps the environment variable names in source order and drops the file sources, so a table
// check need not repeat the config file names.
std::vector<std::string> envNames(const Flag& flag) {
  std::vector<std::string> out;
  for (const auto& s : flag.sources) {
    if (s.kind == ValueSource::Kind::kEnv) out.push_back(s.name);
  }
  return out;
}

TEST(GroupsTest, FromConfigOrder) {
  auto sources = FromConfig("browser.timezone", {"BROWSER_TIMEZONE", "TZ"});
  // Two environment names plus three config files give five sources, with the environment names
  // first in the order passed.
  ASSERT_EQ(sources.size(), 5u);
  EXPECT_EQ(sources[0].name, "BROWSER_TIMEZONE");
  EXPECT_EQ(sources[1].name, "TZ");
  EXPECT_EQ(sources[2].name, "config.yaml");
  EXPECT_EQ(sources[3].name, "config.yml");
  EXPECT_EQ(sources[4].name, "config.json");
  // Indexes 2 to 4 are the files; each looks up the same dotted key.
  for (size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(sources[i].kind, ValueSource::Kind::kFile);
    EXPECT_EQ(sources[i].key, "browser.timezone");
  }
}

TEST(GroupsTest, Tables) {
  const auto logging = LoggingFlags();
  // ASSERT rather than EXPECT, because the lines below index into the list and must not run if it
  // is shorter.
  ASSERT_EQ(logging.size(), 1u);
  EXPECT_EQ(logging[0].name, "log.level");
  EXPECT_THAT(envNames(logging[0]), ElementsAre("LOG_LEVEL"));
  EXPECT_EQ(logging[0].help, "The minimum level to log at (enum: debug, info, warn, error)");
  EXPECT_EQ(std::get<std::string>(logging[0].default_value), "info");

  const auto server = ServerFlags();
  ASSERT_EQ(server.size(), 5u);
  EXPECT_EQ(server[0].name, "server.addr");
  EXPECT_EQ(server[1].name, "server.auth-token");
  EXPECT_THAT(server[1].aliases, ElementsAre("server.auth-tokens", "server.token", "server.tokens"));
  EXPECT_THAT(envNames(server[1]), ElementsAre("AUTH_TOKEN"));
  EXPECT_TRUE(server[1].sensitive);
  EXPECT_THAT(std::get<std::vector<std::string>>(server[1].default_value),
              ElementsAre(PIXTRAND_DEFAULT_AUTH_TOKEN));
  EXPECT_EQ(server[2].name, "server.certificate-file");
  EXPECT_THAT(server[2].aliases, ElementsAre("server.certificate", "server.cert-file", "server.cert"));
  EXPECT_EQ(server[3].name, "server.key-file");
  EXPECT_THAT(server[3].aliases, ElementsAre("server.key"));
  EXPECT_EQ(server[4].name, "server.min-tls-version");
  EXPECT_EQ(server[4].help,
            "The minimum TLS version to accept for HTTPS connections. (enum: 1.0, 1.1, 1.2, 1.3)");
  for (const auto& flag : server) {
    // Calling back() on an empty vector is undefined, so an option without sources has to stop the
    // test here.
    ASSERT_FALSE(flag.sources.empty());
    // The last source is a config file entry, so this ties the key looked up in files to the
    // option's own name.
    EXPECT_EQ(flag.sources.back().key, flag.name);
  }

  const auto rate = RateLimitFlags();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"rate-limit.disabled", "RATE_LIMIT_DISABLED"},
      {"rate-limit.process-tracker.decay", "RATE_LIMIT_PROCESS_TRACKER_DECAY"},
      {"rate-limit.process-tracker.interval", "RATE_LIMIT_PROCESS_TRACKER_INTERVAL"},
      {"rate-limit.min-limit", "RATE_LIMIT_MIN_LIMIT"},
      {"rate-limit.max-limit", "RATE_LIMIT_MAX_LIMIT"},
      {"rate-limit.max-available", "RATE_LIMIT_MAX_AVAILABLE"},
      {"rate-limit.min-memory-per-browser", "RATE_LIMIT_MIN_MEMORY_PER_BROWSER"},
      {"rate-limit.headroom", "RATE_LIMIT_HEADROOM"},
  };
  // The loop is bounded by want, so the sizes must agree before rate is indexed.
  ASSERT_EQ(rate.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(rate[i].name, want[i].first);
    EXPECT_TRUE(rate[i].aliases.empty());
    EXPECT_THAT(envNames(rate[i]), ElementsAre(want[i].second));
    EXPECT_EQ(rate[i].sources.back().key, rate[i].name);
  }
}

TEST(GroupsTest, HelpShowsDefaultsButNotTheToken) {
  CLI::App app{"test", "pixtrand"};
  // Both groups go on one app, so this also shows that their names and aliases can live together
  // on a single command.
  std::vector<Flag> flags = ServerFlags();
  for (auto& f : RateLimitFlags()) flags.push_back(std::move(f));
  Command::Attach(&app, std::move(flags));
  const std::string help = app.help();
  EXPECT_THAT(help, HasSubstr("--server.auth-token"));
  EXPECT_THAT(help, HasSubstr("[$AUTH_TOKEN]"));
  // The token option's help text ends in "May be repeated.", so a printed default would follow it
  // directly. Checking for that join avoids depending on the token's value.
  EXPECT_THAT(help, Not(HasSubstr("May be repeated. (default")));
  EXPECT_THAT(help, HasSubstr("(default: \":8081\")"));
  EXPECT_THAT(help, HasSubstr("(default: 50ms)"));
  // The headroom default, 32 << 20 bytes, printed as a plain number.
  EXPECT_THAT(help, HasSubstr("(default: 33554432)"));
  EXPECT_THAT(help, HasSubstr("[$RATE_LIMIT_PROCESS_TRACKER_DECAY]"));
}

TEST(GroupsTest, LoggingConfigWrapsConversionFailure) {
  // A command whose log.level skipped validation: the converter still fails
  // cleanly.
  CLI::App app{"test", "t"};
  // This flag has neither sources nor a validate function, so "loud" reaches the converter as the
  // resolved value.
  auto cmd = Command::Attach(&app, {Flag{.name = "log.level", .default_value = std::string("loud")}});
  ASSERT_TRUE(cmd->Resolve());
  auto level = LoggingConfigFromCommand(*cmd);
  ASSERT_FALSE(level);
  EXPECT_EQ(level.error().Message(), "failed to parse log level: unknown log level: loud");
}

}  // namespace
}  // namespace pixtrand::config
