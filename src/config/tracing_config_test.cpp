/*
 * Tests the tracing options from their declaration to the finished TracingConfig. One test
 * compares the option table with the expected names, environment variables and file keys. The
 * Cases test feeds arguments, variables and files through runCase, which calls parse and then
 * checks either the error text or the record. The last two tests attach options to a CLI::App
 * directly, to reach the converter's own header check and the help text.
 */
#include "config/tracing_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>

#include "config/test_support.h"

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace pixtrand::config {
namespace {

using testing::ScopedEnv;
using testing::TempWorkDir;

// Parses `server <args>` with the tracing options and builds the record.
base::Result<TracingConfig> parse(const std::vector<std::string>& args) {
  // Errors can come from two stages: parsing and validation report through cmd, the converter
  // through the return value below. Both arrive as the same kind of Result, so a case need not say
  // which stage failed.
  auto cmd = testing::ParseServerCommand(TracingFlags(), args);
  if (!cmd) return base::Fail(cmd.error());
  return TracingConfigFromCommand(**cmd);
}

// One row of the Cases test. A field left out of a row stays empty: no arguments, variables or
// files, success expected, and no check of the record.
struct Case {
  std::string name{};
  std::vector<std::string> args{};
  std::map<std::string, std::string> env{};
  std::map<std::string, std::string> files{};
  std::string want_error{};  // a part of the message; empty: success
  std::function<void(const TracingConfig&)> check{};
};

// Runs one case in a fixed order: clear the tracing variables, set the case's own, write its
// files, then parse. An ASSERT that fails returns from this function only, so the loop in the test
// goes on with the next case.
void runCase(const Case& c) {
  SCOPED_TRACE(c.name);
  TempWorkDir dir;
  ScopedEnv env;
  // Clears each variable the options read, so that settings of the machine running the tests
  // cannot change a result. This must come before the case's own variables are set, or it would
  // remove them.
  for (const auto& flag : TracingFlags()) {
    for (const auto& s : flag.sources) {
      if (s.kind == ValueSource::Kind::kEnv) env.Unset(s.name);
    }
  }
  // A variable set to empty is not the same as an unset one: an empty TRACING_COMPRESSOR replaces
  // the default "none".
  for (const auto& [name, value] : c.env) env.Set(name, value);
  for (const auto& [name, content] : c.files) dir.Write(name, content);
  auto got = parse(c.args);
  if (!c.want_error.empty()) {
    ASSERT_FALSE(got) << "expected error: " << c.want_error;
    EXPECT_THAT(got.error().Message(), HasSubstr(c.want_error));
    // With an expected error there is no record, so check is not called.
    return;
  }
  ASSERT_TRUE(got) << got.error().Message();
  if (c.check) c.check(*got);
}

TEST(TracingConfigTest, Table) {
  const auto flags = TracingFlags();
  // Each row holds the option name, the environment variable and the configuration-file key, in
  // the order TracingFlags returns them. Name and key differ in the last four rows, where the key
  // has an underscore for the hyphen.
  const std::vector<std::tuple<std::string, std::string, std::string>> want = {
      {"tracing.endpoint", "TRACING_ENDPOINT", "tracing.endpoint"},
      {"tracing.insecure", "TRACING_INSECURE", "tracing.insecure"},
      {"tracing.header", "TRACING_HEADER", "tracing.header"},
      {"tracing.compressor", "TRACING_COMPRESSOR", "tracing.compressor"},
      {"tracing.timeout", "TRACING_TIMEOUT", "tracing.timeout"},
      {"tracing.trusted-certificate", "TRACING_TRUSTED_CERTIFICATE", "tracing.trusted_certificate"},
      {"tracing.client-certificate", "TRACING_CLIENT_CERTIFICATE", "tracing.client_certificate"},
      {"tracing.client-key", "TRACING_CLIENT_KEY", "tracing.client_key"},
      {"tracing.service-name", "TRACING_SERVICE_NAME", "tracing.service_name"},
  };
  // Stops here on a length mismatch, because the loop indexes flags by the positions of want.
  ASSERT_EQ(flags.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& [name, env, key] = want[i];
    SCOPED_TRACE(name);
    EXPECT_EQ(flags[i].name, name);
    // Four sources are expected: the environment variable first, then three that share the file
    // key. The ASSERT guards the fixed indexes 0 to 3 below.
    ASSERT_EQ(flags[i].sources.size(), 4u);
    EXPECT_EQ(flags[i].sources[0].name, env);
    for (size_t s = 1; s < 4; ++s) EXPECT_EQ(flags[i].sources[s].key, key);
  }
  // Index 2 is tracing.header, the third row above.
  EXPECT_THAT(flags[2].aliases, ElementsAre("tracing.headers"));
}

TEST(TracingConfigTest, Cases) {
  const Case cases[] = {
      {.name = "defaults",
       .check =
           [](const TracingConfig& c) {
             // Compares the whole record, so the members not named here must be empty too, and
             // Insecure must be absent, not false.
             EXPECT_EQ(c, (TracingConfig{.Compressor = "none", .Timeout = 10s, .ServiceName = "pixtrand"}));
           }},
      {.name = "every option on the command line",
       .args = {"--tracing.endpoint=https://collector:4318/v1/traces", "--tracing.insecure",
                "--tracing.header=a=b=c", "--tracing.headers=Authorization=Bearer x", "--tracing.header=a=d",
                "--tracing.compressor=gzip", "--tracing.timeout=1m30s",
                "--tracing.trusted-certificate=ca.pem", "--tracing.client-certificate=c.pem",
                "--tracing.client-key=k.pem", "--tracing.service-name=svc"},
       .check =
           [](const TracingConfig& c) {
             // The alias --tracing.headers feeds the same list as --tracing.header. Header a is
             // given twice: "a=b=c" first sets it to "b=c", then "a=d" replaces that. The timeout
             // 1m30s is 60 + 30 = 90 seconds.
             EXPECT_EQ(c, (TracingConfig{
                              .Endpoint = "https://collector:4318/v1/traces",
                              .Insecure = true,
                              .Headers = {{"a", "d"}, {"Authorization", "Bearer x"}},
                              .Compressor = "gzip",
                              .Timeout = 90s,
                              .TrustedCertificate = "ca.pem",
                              .ClientCertificate = "c.pem",
                              .ClientKey = "k.pem",
                              .ServiceName = "svc",
                          }));
           }},
      {.name = "a header value keeps everything after the first =; an empty value stays",
       .env = {{"TRACING_HEADER", "x=1=2,y="}},
       .check =
           [](const TracingConfig& c) {
             // The variable is first split at the comma into "x=1=2" and "y=", then each item at
             // its first "=".
             EXPECT_EQ(c.Headers, (std::map<std::string, std::string>{{"x", "1=2"}, {"y", ""}}));
           }},
      {.name = "TRACING_INSECURE=false is present and false",
       .env = {{"TRACING_INSECURE", "false"}},
       .check = [](const TracingConfig& c) { EXPECT_EQ(c.Insecure, std::optional<bool>(false)); }},
      {.name = "insecure from a file is present",
       .files = {{"config.yaml", "tracing:\n  insecure: true\n"}},
       .check = [](const TracingConfig& c) { EXPECT_EQ(c.Insecure, std::optional<bool>(true)); }},
      {.name = "empty TRACING_COMPRESSOR means no compression",
       .env = {{"TRACING_COMPRESSOR", ""}},
       .check = [](const TracingConfig& c) { EXPECT_EQ(c.Compressor, ""); }},
      {.name = "underscore file keys are read",
       .files = {{"config.yaml",
                  "tracing:\n  service_name: from-file\n  trusted_certificate: t.pem\n"
                  "  client_certificate: c.pem\n  client_key: k.pem\n  endpoint: grpc://h:4317\n"}},
       .check =
           [](const TracingConfig& c) {
             // The first four values need the underscore keys; endpoint is a single word and has
             // only one spelling.
             EXPECT_EQ(c.ServiceName, "from-file");
             EXPECT_EQ(c.TrustedCertificate, "t.pem");
             EXPECT_EQ(c.ClientCertificate, "c.pem");
             EXPECT_EQ(c.ClientKey, "k.pem");
             EXPECT_EQ(c.Endpoint, "grpc://h:4317");
           }},
      {.name = "hyphenated file keys of those four are not read",
       .files = {{"config.yaml",
                  "tracing:\n  service-name: from-file\n  trusted-certificate: t.pem\n"
                  "  client-certificate: c.pem\n  client-key: k.pem\n"}},
       .check =
           [](const TracingConfig& c) {
             // The hyphenated keys leave the defaults in place and cause no error, so a wrong
             // spelling in a file goes unnoticed by the user.
             EXPECT_EQ(c.ServiceName, "pixtrand");
             EXPECT_EQ(c.TrustedCertificate, "");
             EXPECT_EQ(c.ClientCertificate, "");
             EXPECT_EQ(c.ClientKey, "");
           }},
      {.name = "host and port without a scheme pass",
       .args = {"--tracing.endpoint=collector:4317"},
       .check = [](const TracingConfig& c) { EXPECT_EQ(c.Endpoint, "collector:4317"); }},
      {.name = "upper-case scheme",
       .args = {"--tracing.endpoint=GRPC://collector:4317"},
       .want_error = "unknown protocol scheme in tracing endpoint: GRPC"},
      {.name = "ftp scheme from the environment",
       .env = {{"TRACING_ENDPOINT", "ftp://collector"}},
       .want_error =
           "from environment variable TRACING_ENDPOINT: unknown protocol scheme in tracing endpoint: "
           "ftp"},
      {.name = "header without =",
       .args = {"--tracing.header=a=b", "--tracing.header=oops"},
       .want_error = "invalid tracing header, missing =: oops"},
      {.name = "zstd compressor",
       .env = {{"TRACING_COMPRESSOR", "zstd"}},
       .want_error = "invalid tracing compressor: zstd"},
      {.name = "GZIP is not gzip",
       .args = {"--tracing.compressor=GZIP"},
       .want_error = "invalid tracing compressor: GZIP"},
  };
  for (const auto& c : cases) runCase(c);
}

// Declares the header option without its validator, so the item "bad" gets through Resolve and
// only the converter is left to refuse it. The good item before it shows that the error names the
// faulty one, not simply the first.
TEST(TracingConfigTest, HeaderWithoutEqualsIsCaughtByTheConverterToo) {
  CLI::App app{"test", "t"};
  auto cmd = Command::Attach(&app, {Flag{.name = kTracingHeaderFlag,
                                         .type = FlagType::kStringList,
                                         .default_value = std::vector<std::string>{"a=1", "bad"}}});
  ASSERT_TRUE(cmd->Resolve());
  // Only the header option is declared; the converter must fail before it
  // reads any other.
  auto got = TracingConfigFromCommand(*cmd);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "invalid tracing header, missing =: bad");
}

// Looks at the help text alone, so nothing is parsed or resolved. The 10s default shows that
// ordinary options print theirs.
TEST(TracingConfigTest, HelpHidesHeaderValues) {
  CLI::App app{"test", "pixtrand"};
  Command::Attach(&app, TracingFlags());
  const std::string help = app.help();
  EXPECT_THAT(help, HasSubstr("--tracing.endpoint"));
  EXPECT_THAT(help, HasSubstr("[$TRACING_SERVICE_NAME]"));
  EXPECT_THAT(help, HasSubstr("(default: 10s)"));
  // The header option is marked sensitive, so no default may follow its name.
  EXPECT_THAT(help, Not(HasSubstr("--tracing.header (default")));
}

}  // namespace
}  // namespace pixtrand::config
