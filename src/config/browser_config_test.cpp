/*
 * Checks how the browser options turn into a BrowserConfig, from raw arguments, environment
 * variables and configuration files to the finished record or the exact error text. Most tests are
 * tables of cases handed to runCases, which prepares a clean environment and working directory,
 * parses through runBrowserCommand and then compares the error message or calls the case's own
 * check. Errors can come from two stages: the parser, whose messages name the flag or the source,
 * and BrowserConfigFromCommand, which judges the time zone and the viewport bounds once the values
 * are known. The probe for browser namespacing is replaced by lambdas, so no sandbox is started.
 * The last test builds its records by hand and covers DeepClone alone.
 */
#include "config/browser_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/text.h"
#include "config/test_support.h"

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace pixtrand::config {
namespace {

using testing::ScopedEnv;
using testing::TempWorkDir;

// What a successful run yields: the record together with the parsed command it was built from.
struct Outcome {
  BrowserConfig cfg;
  std::shared_ptr<Command> cmd;
};

// Parses `pixtrand server <args>` with the browser group on `server`, the
// way the program does, and builds the record.
base::Result<Outcome> runBrowserCommand(const std::vector<std::string>& args, SandboxProbe probe) {
  Outcome out;
  auto cmd = testing::ParseServerCommand(BrowserFlags(std::move(probe)), args);
  // A value refused by its flag's own validation ends here, so BrowserConfigFromCommand never sees
  // it. The error is passed on unchanged because the cases compare its whole message.
  if (!cmd) return base::Fail(cmd.error());
  out.cmd = std::move(*cmd);
  // Reads the command through out.cmd, since the local cmd was moved from one line earlier.
  auto cfg = BrowserConfigFromCommand(*out.cmd);
  // The second place a run can fail: an invalid time zone, or a minimum larger than its maximum,
  // shows up only when the record is built.
  if (!cfg) return base::Fail(cfg.error());
  out.cfg = std::move(*cfg);
  return out;
}

// One row of a test table. Rows use designated initialisers, which C++ requires in declaration
// order, so a new field has to be placed where the existing rows can still name their fields in
// sequence. Fields left out keep the defaults below: no input, a probe that succeeds and no
// expected error.
struct Case {
  std::string name{};
  std::vector<std::string> args{};
  // Variables set for this case after the browser ones have been cleared.
  std::map<std::string, std::string> env{};
  // File name to content, written into the case's temporary directory before parsing; the cases
  // use config.yaml.
  std::map<std::string, std::string> files{};
  bool sandbox_supported = true;
  std::string want_error{};  // the whole message; empty: success
  // Looks at the record after a success. It is not called when want_error is set, and may be left
  // empty when success itself is all that matters.
  std::function<void(const BrowserConfig&)> check{};
};

void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Adds the case name to any failure reported below, including those raised inside a check
    // lambda, where the line number alone would not tell which row failed.
    SCOPED_TRACE(c.name);
    TempWorkDir dir;
    ScopedEnv env;
    // Clears the variables the flags themselves list as sources, so that a BROWSER_PATH set in the
    // developer's shell cannot change a result. Taking the names from BrowserFlags() means a new
    // option is covered without touching this loop.
    for (const auto& flag : BrowserFlags()) {
      for (const auto& source : flag.sources) {
        if (source.kind == ValueSource::Kind::kEnv) env.Unset(source.name);
      }
    }
    // The iteration interval is not read from the environment, so the loop above cannot be relied
    // on to clear this name. It is cleared by hand because one case sets it to show that it is
    // ignored.
    env.Unset("BROWSER_READINESS_ITERATION_INTERVAL");
    // Must come after the clearing above, which would otherwise wipe out the values the case asks
    // for.
    for (const auto& [name, value] : c.env) env.Set(name, value);
    for (const auto& [name, content] : c.files) dir.Write(name, content);

    // The lambda holds c by reference, which is fine because the probe runs during parsing, within
    // this iteration.
    auto got = runBrowserCommand(c.args, [&]() -> base::Status {
      if (c.sandbox_supported) return base::Ok();
      return base::Fail("the probe failed");
    });
    // A case that expects an error is finished after the message comparison; continue keeps the
    // code below from reading a record that does not exist.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got) << "expected error: " << c.want_error;
      EXPECT_EQ(got.error().Message(), c.want_error);
      continue;
    }
    // A fatal assertion returns from runCases, so an unexpected error here also skips the
    // remaining rows of the table.
    ASSERT_TRUE(got) << got.error().Message();
    if (c.check) c.check(got->cfg);
  }
}

// Pins the defaults supplied by the flags, which differ from the member initialisers of
// BrowserConfig: MinWidth is 0 in a bare record but 1000 after parsing an empty command line.
TEST(BrowserConfigTest, Defaults) {
  runCases({{.name = "no browser option given", .check = [](const BrowserConfig& cfg) {
               EXPECT_EQ(cfg.Path, "chromium");
               EXPECT_THAT(cfg.Flags, IsEmpty());
               EXPECT_FALSE(cfg.GPU);
               EXPECT_FALSE(cfg.Sandbox);
               EXPECT_FALSE(cfg.Namespaced);
               // Fatal, because the next line dereferences the pointer. It returns from this
               // lambda only, leaving the later expectations of the case unchecked.
               ASSERT_NE(cfg.TimeZone, nullptr);
               EXPECT_EQ(cfg.TimeZone->Name(), "Etc/UTC");
               EXPECT_THAT(cfg.Cookies, IsEmpty());
               EXPECT_FALSE(cfg.Headers.has_value());
               EXPECT_EQ(cfg.TimeBetweenScrolls, 50ms);
               EXPECT_EQ(cfg.ReadinessTimeout, 30s);
               EXPECT_EQ(cfg.ReadinessIterationInterval, 100ms);
               EXPECT_EQ(cfg.ReadinessPriorWait, 1s);
               EXPECT_FALSE(cfg.ReadinessDisableQueryWait);
               EXPECT_EQ(cfg.ReadinessFirstQueryTimeout, 3s);
               // Zero means that no give-up applies across all queries, while the first query
               // above has a limit of 3s.
               EXPECT_EQ(cfg.ReadinessQueriesTimeout, 0s);
               EXPECT_FALSE(cfg.ReadinessDisableNetworkWait);
               EXPECT_EQ(cfg.ReadinessNetworkIdleTimeout, 0s);
               EXPECT_FALSE(cfg.ReadinessDisableDOMHashCodeWait);
               EXPECT_EQ(cfg.ReadinessDOMHashCodeTimeout, 0s);
               EXPECT_EQ(cfg.MinWidth, 1000);
               EXPECT_EQ(cfg.MinHeight, 500);
               EXPECT_EQ(cfg.MaxWidth, 3000);
               EXPECT_EQ(cfg.MaxHeight, 3000);
               EXPECT_EQ(cfg.PageScaleFactor, 1.0);
               // The option is browser.portrait and the record stores the opposite, so leaving the
               // option out gives true.
               EXPECT_TRUE(cfg.Landscape);
               EXPECT_EQ(cfg.Nice, 10);
               EXPECT_EQ(cfg.Standby, 1);
             }}});
  // Fails when an option is added or removed, as a reminder to extend the expectations above and
  // the count stated in the header.
  EXPECT_EQ(BrowserFlags().size(), 26u);
}

// Follows values from the command line, the environment and a configuration file into the record.
// The first case moves the values it sets away from their defaults, so a flag wired to the wrong
// field is noticed.
TEST(BrowserConfigTest, Sources) {
  runCases({
      {.name = "every value from the command line",
       .args = {"--browser.path=/opt/chrome",
                "--browser.flag=a",
                "--browser.flags=b=1,c",
                "--browser.gpu",
                "--browser.sandbox=true",
                "--browser.time-between-scrolls=10ms",
                "--browser.readiness.timeout=-1s",
                "--browser.readiness.iteration-interval=1.5s",
                "--browser.readiness.prior-wait=0",
                "--browser.readiness.disable-query-wait",
                "--browser.readiness.give-up-on-first-query=4s",
                "--browser.readiness.give-up-on-all-queries=5s",
                "--browser.readiness.disable-network-wait",
                "--browser.readiness.network-idle-timeout=6s",
                "--browser.readiness.disable-dom-hashcode-wait",
                "--browser.readiness.dom-hashcode-timeout=7s",
                "--browser.min-width=100",
                "--browser.min-height=200",
                "--browser.max-width=-1",
                "--browser.max-height=300",
                "--browser.page-scale-factor=0.5",
                "--browser.portrait",
                "--browser.nice=0",
                "--browser.standby=8"},
       .check =
           [](const BrowserConfig& cfg) {
             EXPECT_EQ(cfg.Path, "/opt/chrome");
             // Two spellings feed one list in command line order: browser.flag gives "a", then its
             // alias browser.flags gives "b=1,c", which is split at the comma. The "=" inside
             // "b=1" stays part of the item.
             EXPECT_THAT(cfg.Flags, ElementsAre("a", "b=1", "c"));
             EXPECT_TRUE(cfg.GPU);
             EXPECT_TRUE(cfg.Sandbox);
             EXPECT_EQ(cfg.TimeBetweenScrolls, 10ms);
             // A negative duration is accepted and stored as given, not turned into zero; readers
             // of the record must therefore test for <= 0.
             EXPECT_EQ(cfg.ReadinessTimeout, -1s);
             EXPECT_EQ(cfg.ReadinessIterationInterval, 1500ms);
             // A bare 0 is accepted as a duration without a unit.
             EXPECT_EQ(cfg.ReadinessPriorWait, 0s);
             EXPECT_TRUE(cfg.ReadinessDisableQueryWait);
             EXPECT_EQ(cfg.ReadinessFirstQueryTimeout, 4s);
             EXPECT_EQ(cfg.ReadinessQueriesTimeout, 5s);
             EXPECT_TRUE(cfg.ReadinessDisableNetworkWait);
             EXPECT_EQ(cfg.ReadinessNetworkIdleTimeout, 6s);
             EXPECT_TRUE(cfg.ReadinessDisableDOMHashCodeWait);
             EXPECT_EQ(cfg.ReadinessDOMHashCodeTimeout, 7s);
             EXPECT_EQ(cfg.MinWidth, 100);
             EXPECT_EQ(cfg.MinHeight, 200);
             // The negative value is kept as it is, so code using MaxWidth has to test the sign
             // before treating it as a limit.
             EXPECT_EQ(cfg.MaxWidth, -1);
             EXPECT_EQ(cfg.MaxHeight, 300);
             EXPECT_EQ(cfg.PageScaleFactor, 0.5);
             EXPECT_FALSE(cfg.Landscape);
             EXPECT_EQ(cfg.Nice, 0);
             // Equal to kMaxStandby, the largest value accepted; 9 is refused in the Validation
             // test.
             EXPECT_EQ(cfg.Standby, 8);
           }},
      {.name = "environment variables",
       .env = {{"BROWSER_PATH", "chromium-headless-shell"},
               {"BROWSER_FLAG", "x,--y=2"},
               {"BROWSER_READINESS_TIMEOUT", "1m30s"},
               {"BROWSER_MAX_HEIGHT", "0x1000"},
               {"BROWSER_PORTRAIT", "true"},
               {"BROWSER_NICE", "19"},
               {"BROWSER_STANDBY", "0"}},
       .check =
           [](const BrowserConfig& cfg) {
             // The top of the accepted range; 20 is refused in the Validation test.
             EXPECT_EQ(cfg.Nice, 19);
             EXPECT_EQ(cfg.Standby, 0);
             EXPECT_EQ(cfg.Path, "chromium-headless-shell");
             // Leading dashes are kept as written, so "x" and "--y=2" stand side by side in the
             // list and whoever launches the browser has to handle both forms.
             EXPECT_THAT(cfg.Flags, ElementsAre("x", "--y=2"));
             EXPECT_EQ(cfg.ReadinessTimeout, 90s);
             // Integers may be written in hexadecimal: 0x1000 is 4096.
             EXPECT_EQ(cfg.MaxHeight, 4096);
             EXPECT_FALSE(cfg.Landscape);
           }},
      {.name = "nested keys of a configuration file",
       .files = {{"config.yaml",
                  "browser:\n  gpu: true\n  header: [a=1, b=2]\n  readiness:\n    prior-wait: 2s\n"
                  "    disable-network-wait: true\n"}},
       .check =
           [](const BrowserConfig& cfg) {
             EXPECT_TRUE(cfg.GPU);
             // In a file the option is a YAML list, and each item is a name=value pair just as on
             // the command line.
             EXPECT_EQ(cfg.Headers, (HeaderMap{{"a", "1"}, {"b", "2"}}));
             EXPECT_EQ(cfg.ReadinessPriorWait, 2s);
             EXPECT_TRUE(cfg.ReadinessDisableNetworkWait);
           }},
      {.name = "the iteration interval comes from the command line only",
       .env = {{"BROWSER_READINESS_ITERATION_INTERVAL", "5s"}},
       .files = {{"config.yaml", "browser:\n  readiness:\n    iteration-interval: 6s\n"}},
       .check = [](const BrowserConfig& cfg) { EXPECT_EQ(cfg.ReadinessIterationInterval, 100ms); }},
  });
}

// Covers the order of sources and the names that are refused. With nothing given the zone is
// Etc/UTC, but an option or TZ that is present and empty gives the zone named UTC, so
// set-but-empty counts as given. A name of the wrong form is reported as malformed, a well-formed
// one that does not exist as unknown. These errors come from building the record, which is why
// they carry no flag or source, even for the value read from a file.
TEST(BrowserConfigTest, TimeZone) {
  runCases({
      {.name = "TZ alone",
       .env = {{"TZ", "Asia/Tokyo"}},
       .check = [](const BrowserConfig& cfg) { EXPECT_EQ(cfg.TimeZone->Name(), "Asia/Tokyo"); }},
      {.name = "BROWSER_TIMEZONE wins over TZ",
       .env = {{"TZ", "Asia/Tokyo"}, {"BROWSER_TIMEZONE", "Europe/Berlin"}},
       .check = [](const BrowserConfig& cfg) { EXPECT_EQ(cfg.TimeZone->Name(), "Europe/Berlin"); }},
      {.name = "aliases",
       .args = {"--browser.tz=America/New_York"},
       .check = [](const BrowserConfig& cfg) { EXPECT_EQ(cfg.TimeZone->Name(), "America/New_York"); }},
      {.name = "second alias",
       .args = {"--browser.time-zone", "Etc/GMT+5"},
       .check = [](const BrowserConfig& cfg) { EXPECT_EQ(cfg.TimeZone->Name(), "Etc/GMT+5"); }},
      {.name = "empty gives UTC",
       .args = {"--browser.timezone="},
       .check = [](const BrowserConfig& cfg) { EXPECT_EQ(cfg.TimeZone->Name(), "UTC"); }},
      {.name = "empty TZ gives UTC",
       .env = {{"TZ", ""}},
       .check = [](const BrowserConfig& cfg) { EXPECT_EQ(cfg.TimeZone->Name(), "UTC"); }},
      {.name = "TZ with a leading colon",
       .env = {{"TZ", ":Europe/Berlin"}},
       .want_error = "invalid browser timezone \":Europe/Berlin\": malformed time zone name"},
      {.name = "a path",
       .args = {"--browser.timezone=/etc/passwd"},
       .want_error = "invalid browser timezone \"/etc/passwd\": malformed time zone name"},
      {.name = "a climb out of zoneinfo",
       .args = {"--browser.timezone=../../../../etc/localtime"},
       .want_error = "invalid browser timezone \"../../../../etc/localtime\": malformed time zone name"},
      {.name = "unknown zone from a file",
       .files = {{"config.yaml", "browser:\n  timezone: Mars/Olympus_Mons\n"}},
       .want_error = "invalid browser timezone \"Mars/Olympus_Mons\": unknown time zone"},
  });
}

// Covers splitting items into name and value, and how repeated names combine. In the environment
// the variable is first split at commas, so "ok=1,bad" is two items and the second one fails the
// whole option.
TEST(BrowserConfigTest, Headers) {
  runCases({
      {.name = "value with '='",
       .args = {"--browser.header=a=b=c"},
       .check =
           [](const BrowserConfig& cfg) {
             // The split is at the first "=", so "a=b=c" has the name "a" and the value "b=c".
             EXPECT_EQ(cfg.Headers, (HeaderMap{{"a", "b=c"}}));
           }},
      {.name = "empty value",
       .args = {"--browser.header=a="},
       .check =
           [](const BrowserConfig& cfg) {
             EXPECT_EQ(cfg.Headers, (HeaderMap{{"a", ""}}));
           }},
      {.name = "the later of two wins, names as written",
       .args = {"--browser.header=X-A=1", "--browser.headers=X-A=2", "--browser.header=x-a=3"},
       .check =
           [](const BrowserConfig& cfg) {
             // Names are compared case-sensitively: the alias browser.headers replaces X-A with 2,
             // while x-a becomes a separate entry.
             EXPECT_EQ(cfg.Headers, (HeaderMap{{"X-A", "2"}, {"x-a", "3"}}));
           }},
      {.name = "missing '='",
       .args = {"--browser.header=ok=1", "--browser.header=a"},
       .want_error = "invalid value for flag --browser.header on the command line: invalid browser header, "
                     "missing =: a"},
      {.name = "missing '=' in the environment",
       .env = {{"BROWSER_HEADER", "ok=1,bad"}},
       .want_error = "invalid value for flag --browser.header from environment variable "
                     "BROWSER_HEADER: invalid browser header, missing =: bad"},
      {.name = "empty name",
       .args = {"--browser.header==value"},
       .want_error = "invalid value for flag --browser.header on the command line: invalid browser "
                     "header, empty name: =value"},
      {.name = "token characters and an empty value pass",
       .args = {"--browser.header=X-Render_Key.v1~!#$%&'*+^`|=", "--browser.header=X-B=a\tb c\xc3\xa9"},
       .check =
           [](const BrowserConfig& cfg) {
             // A tab or space inside a value is allowed, as are bytes above ASCII; blanks are
             // refused only at the ends. The name runs up to the first "=", which is not a token
             // character itself.
             EXPECT_EQ(cfg.Headers,
                       (HeaderMap{{"X-Render_Key.v1~!#$%&'*+^`|", ""}, {"X-B", "a\tb c\xc3\xa9"}}));
           }},
  });
}

// A header the browser would refuse stops the start, naming the header and
// never showing its value, from any source.
TEST(BrowserConfigTest, HeadersThatAreNotHTTPAreRefused) {
  // Takes the name already in quotes, exactly as it appears in the message, so that blanks at its
  // ends, as in " X-A", remain visible.
  const auto badName = [](const std::string& quoted) {
    return "invalid browser header " + quoted +
           ": the name must be an HTTP token (letters, digits and !#$%&'*+-.^_`|~)";
  };
  const auto badValue = [](const std::string& quoted) {
    return "invalid browser header " + quoted +
           ": the value must be an HTTP field value (no control characters, no blank at either end)";
  };
  // Unlike the messages for numeric options, this prefix does not quote the raw value, which for a
  // header would include its content.
  const auto onCommandLine = [](const std::string& message) {
    return "invalid value for flag --browser.header on the command line: " + message;
  };
  std::vector<Case> cases;
  // The first six items break the name rule: a space inside, a colon, parentheses, a non-ASCII
  // letter, and a blank before or after. The other four break the value rule: a blank at the start
  // or end, a carriage return, and the DEL character. Non-ASCII bytes are thus refused in a name
  // although values may hold them.
  for (const auto& [item, message] : std::vector<std::pair<std::string, std::string>>{
           {"X A=1", badName("\"X A\"")},
           {"X-A:=1", badName("\"X-A:\"")},
           {"X(A)=1", badName("\"X(A)\"")},
           {"X\xc3\xa9=1", badName("\"X\xc3\xa9\"")},
           {" X-A=1", badName("\" X-A\"")},
           {"X-A =1", badName("\"X-A \"")},
           {"X-A= secret", badValue("\"X-A\"")},
           {"X-A=secret ", badValue("\"X-A\"")},
           {"X-A=secret\rX-Injected: 1", badValue("\"X-A\"")},
           {"X-A=secret\x7f", badValue("\"X-A\"")},
       }) {
    const std::string want = onCommandLine(message);
    // Checks the expected text itself. Since runCases demands that the real message equals it, a
    // text without "secret" proves that the real message does not contain the value either.
    EXPECT_EQ(want.find("secret"), std::string::npos) << want;
    // A valid header comes first, so the case also shows that one bad item fails the option
    // instead of being dropped.
    cases.push_back(
        {.name = item, .args = {"--browser.header=ok=1", "--browser.header=" + item}, .want_error = want});
  }
  cases.push_back({.name = "from the environment",
                   .env = {{"BROWSER_HEADER", "ok=1,X Y=2"}},
                   .want_error = "invalid value for flag --browser.header from environment "
                                 "variable BROWSER_HEADER: " +
                                 badName("\"X Y\"")});
  cases.push_back({.name = "from a configuration file",
                   .files = {{"config.yaml", "browser:\n  header: [\"X-A= 1\"]\n"}},
                   .want_error = "invalid value for flag --browser.header from config.yaml key "
                                 "browser.header: " +
                                 badValue("\"X-A\"")});
  runCases(cases);
}

// Two kinds of limit are covered. Each bound is validated alone by its flag: a minimum is at least
// 100, a maximum at least 100 or negative. The comparison of minimum and maximum waits for the
// record, because either side may be a default: --browser.max-width=500 alone fails against the
// default minimum of 1000. Equal bounds pass, a negative maximum skips the comparison, and 0 is
// refused rather than read as "no maximum".
TEST(BrowserConfigTest, Viewport) {
  runCases({
      {.name = "max-width below the default min-width",
       .args = {"--browser.max-width=500"},
       .want_error = "browser min-width (1000) cannot be larger than max-width (500)"},
      {.name = "max-height below min-height",
       .args = {"--browser.min-height=800", "--browser.max-height=700"},
       .want_error = "browser min-height (800) cannot be larger than max-height (700)"},
      {.name = "equal bounds",
       .args = {"--browser.min-width=700", "--browser.max-width=700"},
       .check = [](const BrowserConfig& cfg) { EXPECT_EQ(cfg.MaxWidth, 700); }},
      {.name = "negative max-width removes the maximum",
       .args = {"--browser.max-width=-1"},
       .check = [](const BrowserConfig& cfg) { EXPECT_EQ(cfg.MaxWidth, -1); }},
      {.name = "max-width 50",
       .args = {"--browser.max-width=50"},
       .want_error =
           "invalid value \"50\" for flag --browser.max-width on the command line: browser max-width "
           "must be at least 100, or negative to be ignored"},
      {.name = "max-height 0",
       .env = {{"BROWSER_MAX_HEIGHT", "0"}},
       .want_error =
           "invalid value \"0\" for flag --browser.max-height from environment variable "
           "BROWSER_MAX_HEIGHT: browser max-height must be at least 100, or negative to be ignored"},
      {.name = "min-width 99",
       .args = {"--browser.min-width=99"},
       .want_error =
           "invalid value \"99\" for flag --browser.min-width on the command line: browser min-width "
           "must be at least 100"},
      {.name = "min-height 99",
       .args = {"--browser.min-height=99"},
       .want_error = "invalid value \"99\" for flag --browser.min-height on the command line: browser "
                     "min-height must be at least 100"},
      {.name = "min-width 100",
       .args = {"--browser.min-width=100"},
       .check = [](const BrowserConfig& cfg) { EXPECT_EQ(cfg.MinWidth, 100); }},
  });
}

// Values just outside the accepted ranges. The quoted part of a message is the text as given and
// the part after "got" is the parsed value, so "0" comes back as 0s for a duration. NaN and 1e999
// already fail in the number parser and have its messages, not the one about a positive number.
TEST(BrowserConfigTest, Validation) {
  runCases({
      {.name = "zero iteration interval",
       .args = {"--browser.readiness.iteration-interval=0"},
       .want_error =
           "invalid value \"0\" for flag --browser.readiness.iteration-interval on the command line: "
           "browser readiness iteration-interval must be positive (got 0s)"},
      {.name = "negative iteration interval",
       .args = {"--browser.readiness.iteration-interval=-1m30s"},
       .want_error =
           "invalid value \"-1m30s\" for flag --browser.readiness.iteration-interval on the command "
           "line: browser readiness iteration-interval must be positive (got -1m30s)"},
      {.name = "zero page scale factor",
       .args = {"--browser.page-scale-factor=0"},
       .want_error = "invalid value \"0\" for flag --browser.page-scale-factor on the command line: browser "
                     "page-scale-factor must be a positive number (got 0)"},
      {.name = "negative page scale factor",
       .env = {{"BROWSER_PAGE_SCALE_FACTOR", "-2.5"}},
       .want_error =
           "invalid value \"-2.5\" for flag --browser.page-scale-factor from environment variable "
           "BROWSER_PAGE_SCALE_FACTOR: browser page-scale-factor must be a positive number (got -2.5)"},
      {.name = "not a number",
       .args = {"--browser.page-scale-factor=NaN"},
       .want_error = "invalid value \"NaN\" for flag --browser.page-scale-factor on the command line: not a "
                     "valid floating-point number"},
      {.name = "negative nice",
       .args = {"--browser.nice=-1"},
       .want_error = "invalid value \"-1\" for flag --browser.nice on the command line: browser nice must be "
                     "from 0 to 19 (got -1)"},
      {.name = "nice past the kernel's lowest priority",
       .env = {{"BROWSER_NICE", "20"}},
       .want_error = "invalid value \"20\" for flag --browser.nice from environment variable BROWSER_NICE: "
                     "browser nice must be from 0 to 19 (got 20)"},
      {.name = "negative standby",
       .args = {"--browser.standby=-1"},
       .want_error = "invalid value \"-1\" for flag --browser.standby on the command line: browser standby "
                     "must be from 0 to 8 (got -1)"},
      {.name = "more standby browsers than the bound",
       .env = {{"BROWSER_STANDBY", "9"}},
       .want_error = "invalid value \"9\" for flag --browser.standby from environment variable "
                     "BROWSER_STANDBY: browser standby must be from 0 to 8 (got 9)"},
      {.name = "overflows to infinity",
       .args = {"--browser.page-scale-factor=1e999"},
       .want_error =
           "invalid value \"1e999\" for flag --browser.page-scale-factor on the command line: out of "
           "range for a 64-bit floating-point number"},
  });
}

// The table checks the outcome for each answer of the probe; the rest counts the calls. The
// expected messages do not contain "the probe failed": the probe's error is wrapped, and can be
// found with base::Is, but is not part of the text.
TEST(BrowserConfigTest, NamespacedProbe) {
  runCases({
      {.name = "refused where the sandbox cannot be set up",
       .args = {"--browser.namespaced"},
       .sandbox_supported = false,
       .want_error = "invalid value \"true\" for flag --browser.namespaced on the command line: browser "
                     "namespacing is not supported on this system"},
      {.name = "refused from the environment too",
       .env = {{"BROWSER_NAMESPACED", "1"}},
       .sandbox_supported = false,
       .want_error = "invalid value \"1\" for flag --browser.namespaced from environment variable "
                     "BROWSER_NAMESPACED: browser namespacing is not supported on this system"},
      {.name = "accepted where it can",
       .args = {"--browser.namespaced=true"},
       .check = [](const BrowserConfig& cfg) { EXPECT_TRUE(cfg.Namespaced); }},
      {.name = "false is not probed",
       .args = {"--browser.namespaced=false"},
       .sandbox_supported = false,
       .check = [](const BrowserConfig& cfg) { EXPECT_FALSE(cfg.Namespaced); }},
  });
  // The probe runs only for an explicit true.
  std::atomic<int> probes = 0;
  // Captures the counter by reference, so the copies made when the lambda is converted to a
  // SandboxProbe still count into the same variable. It fails as well as counts, so an unwanted
  // call would also make the run itself fail.
  auto probe = [&]() -> base::Status {
    ++probes;
    return base::Fail(base::Canceled);
  };
  // These runs bypass runCases and need their own preparation: a BROWSER_NAMESPACED=1 left in the
  // shell would trigger the probe in the run without arguments.
  ScopedEnv env;
  env.Unset("BROWSER_NAMESPACED");
  TempWorkDir dir;
  ASSERT_TRUE(runBrowserCommand({}, probe));
  // An explicit false is given by the user too, but asks for nothing that the probe could refuse.
  ASSERT_TRUE(runBrowserCommand({"--browser.namespaced=false"}, probe));
  EXPECT_EQ(probes.load(), 0);
  // A run stopped while probing stays recognisable as cancelled.
  auto stopped = runBrowserCommand({"--browser.namespaced"}, probe);
  // Fatal, because error() is read on the next line and exists only for a failed run.
  ASSERT_FALSE(stopped);
  // The visible message speaks of an unsupported system, so a caller that wants to tell a stopped
  // run apart has to use base::Is, which looks through the wrapping, and not compare text.
  EXPECT_TRUE(base::Is(stopped.error(), base::Canceled));
  // One explicit true leads to exactly one call, so validation does not repeat the probe.
  EXPECT_EQ(probes.load(), 1);
}

// Changes one copy, then checks both the source and a second copy taken afterwards. If the copies
// shared a container with the source, the change would show in both.
TEST(BrowserConfigTest, DeepClone) {
  BrowserConfig base;
  base.Path = "chromium";
  base.Flags = {"a"};
  base.TimeZone = UTC();
  base.Cookies = {CookieParam{.Name = "renderKey", .Value = "v", .Domain = "example.com"}};

  BrowserConfig first = base.DeepClone();
  first.Cookies.push_back(CookieParam{.Name = "second"});
  // Changes an element that came from the source, not just the length of the list, which would
  // expose copies sharing their elements.
  first.Cookies[0].Value = "changed";
  // The source has no headers, so emplace creates the map in this copy first. The source must
  // still report them as absent afterwards, not as an empty map.
  first.Headers.emplace()["X-Added"] = "1";
  first.Flags.push_back("b");

  BrowserConfig second = base.DeepClone();
  for (const BrowserConfig* cfg : {&base, &second}) {
    // Fatal, because the next line reads element 0.
    ASSERT_EQ(cfg->Cookies.size(), 1u);
    EXPECT_EQ(cfg->Cookies[0].Value, "v");
    EXPECT_FALSE(cfg->Headers.has_value());
    EXPECT_THAT(cfg->Flags, ElementsAre("a"));
    // Compares pointers, not zone names: the copy refers to the same time zone object as the
    // source.
    EXPECT_EQ(cfg->TimeZone, base.TimeZone);
  }

  // Up to here the source had no headers, so copying an existing map has not been tried yet; this
  // second round does that.
  base.Headers = HeaderMap{{"X-Base", "1"}};
  BrowserConfig third = base.DeepClone();
  (*third.Headers)["X-Base"] = "2";
  // Overwriting and then erasing the entry covers both ways of changing the map. The source must
  // keep X-Base with the value 1.
  third.Headers->erase("X-Base");
  EXPECT_EQ(base.Headers, (HeaderMap{{"X-Base", "1"}}));
}

}  // namespace
}  // namespace pixtrand::config
