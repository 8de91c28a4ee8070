/*
 * Resolves launch options for altered configurations and compares the outcome with exact
 * expectations; no browser is started. Each test changes a copy of baseConfig() and hands it to
 * launch(), which runs the options through the launcher's own settings and argument code and sorts
 * the result into leading arguments, switches, environment and clean-up. The expected switch sets
 * are built from one set of defaults by adding and removing entries, and are compared as whole
 * sets, so an unexpected switch fails a case just as a missing one does.
 */
#include "service/launch_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "traces/context.h"

namespace pixtrand::service {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The switches every launch starts from.
const std::set<std::string> kDefaultSwitches = {
    "--no-first-run",
    "--no-default-browser-check",
    "--headless",
    "--hide-scrollbars",
    "--mute-audio",
    "--disable-background-networking",
    "--enable-features=NetworkService,NetworkServiceInProcess",
    "--disable-background-timer-throttling",
    "--disable-backgrounding-occluded-windows",
    "--disable-breakpad",
    "--disable-client-side-phishing-detection",
    "--disable-default-apps",
    "--disable-dev-shm-usage",
    "--disable-extensions",
    "--disable-features=site-per-process,Translate,BlinkGenPropertyTrees",
    "--disable-hang-monitor",
    "--disable-ipc-flooding-protection",
    "--disable-popup-blocking",
    "--disable-prompt-on-repost",
    "--disable-renderer-backgrounding",
    "--disable-sync",
    "--force-color-profile=srgb",
    "--metrics-recording-only",
    "--safebrowsing-disable-auto-update",
    "--enable-automation",
    "--password-store=basic",
    "--use-mock-keychain",
};

// What the launcher makes of a list of options.
struct Launch {
  std::string exec_path;
  std::vector<std::string> initial_args;
  std::set<std::string> switches;  // every argument after the leading ones but "about:blank"
  std::vector<std::string> env;
  base::Duration stop_grace{};
  std::vector<std::string> remove_after_exit;
};

// Checks the shape of the argument list while taking it apart: the initial arguments come first,
// "about:blank" last, and what lies between are the switches. The directory is only a name that
// must reappear in the results; nothing here creates it.
Launch launch(const base::Context& ctx, const config::BrowserConfig& cfg) {
  auto opts = createAllocatorOptions(ctx, "/tmp/pixtrand-render-x", cfg);
  EXPECT_TRUE(opts);
  const cdp::LaunchSettings settings = cdp::NewLaunchSettings(*opts);
  // No expected set holds "/unused", so a launch that took its profile directory from this
  // argument instead of from the options would fail the comparison of switches.
  auto args = cdp::LaunchArgs(settings, "/unused");
  EXPECT_TRUE(args);
  // Filled by position, so the order must match the fields of Launch. The empty braces are the
  // switches, which the loop below collects.
  Launch out{settings.execPath, settings.initialArgs, {},
             settings.initEnv,  settings.stopGrace,   settings.removeAfterExit};
  EXPECT_GE(args->size(), settings.initialArgs.size() + 1);
  EXPECT_TRUE(std::equal(settings.initialArgs.begin(), settings.initialArgs.end(), args->begin()));
  EXPECT_EQ(args->back(), "about:blank");
  // Stops before the last argument, "about:blank". A set would silently swallow a repeated switch,
  // so the result of each insert is checked.
  for (size_t i = settings.initialArgs.size(); i + 1 < args->size(); ++i) {
    EXPECT_TRUE(out.switches.insert((*args)[i]).second) << "twice: " << (*args)[i];
  }
  return out;
}

// GPU, Sandbox and Namespaced keep their defaults, which the expected values below take to be off.
config::BrowserConfig baseConfig() {
  config::BrowserConfig cfg;
  cfg.Path = "/usr/bin/chromium";
  cfg.TimeZone = config::LoadTimeZone("Europe/Berlin").value();
  cfg.MinWidth = 1000;
  cfg.MinHeight = 500;
  return cfg;
}

// Works on its own copy of base. Removal comes before adding, so a string in both lists ends up in
// the set; removing one that is absent changes nothing.
std::set<std::string> with(std::set<std::string> base, std::initializer_list<std::string> add,
                           std::initializer_list<std::string> remove = {}) {
  for (const auto& s : remove) base.erase(s);
  base.insert(add.begin(), add.end());
  return base;
}

// Added by the launcher itself when the switch is absent: as the superuser
// the browser needs --no-sandbox.
std::initializer_list<std::string> automatic() {
  // An initializer_list does not own its elements. The static ones live until the program ends,
  // whereas the elements of a local list would be gone once the function returned.
  static const std::initializer_list<std::string> root = {"--remote-debugging-port=0", "--no-sandbox"};
  static const std::initializer_list<std::string> user = {"--remote-debugging-port=0"};
  return ::geteuid() == 0 ? root : user;
}

TEST(LaunchOptionsTest, Direct) {
  struct Case {
    std::string name;
    // May be empty, in which case the base configuration is launched as it stands.
    std::function<void(config::BrowserConfig&)> change;
    std::set<std::string> want;
  };
  const std::set<std::string> plain =
      with(kDefaultSwitches, {"--user-data-dir=/tmp/pixtrand-render-x", "--window-size=1000,500"});
  // Expected with GPU and Sandbox off. The option for --no-sandbox is then in the list for every
  // user, so this set needs no automatic().
  const std::set<std::string> usual = with(
      plain, {"--disable-gpu", "--enable-unsafe-swiftshader", "--no-sandbox", "--remote-debugging-port=0"});
  const Case cases[] = {
      {"GPU and sandbox off", nullptr, usual},
      {"GPU and sandbox on: none of the three from here",
       [](config::BrowserConfig& c) { c.GPU = c.Sandbox = true; }, with(plain, automatic())},
      {"flags override the window size and the profile",
       [](config::BrowserConfig& c) {
         // One entry is written with dashes and one without; both must reach the name already set
         // and replace its value, so the old values leave the expected set.
         c.Flags = {"--window-size=1,2", "user-data-dir=/elsewhere"};
       },
       with(usual, {"--window-size=1,2", "--user-data-dir=/elsewhere"},
            {"--window-size=1000,500", "--user-data-dir=/tmp/pixtrand-render-x"})},
      {"true, bare and prefixed switches",
       [](config::BrowserConfig& c) {
         c.Flags = {"--foo", "bar=true", "baz"};
       },
       with(usual, {"--foo", "--bar", "--baz"})},
      {"false removes, a default included",
       [](config::BrowserConfig& c) {
         // The first entry turns foo on and the second takes it away again, so foo must not show
         // up at all; the other two do the same to defaults.
         c.Flags = {"foo", "foo=false", "--headless=false", "mute-audio=false"};
       },
       with(usual, {}, {"--headless", "--mute-audio"})},
      {"the empty value and exact comparisons",
       [](config::BrowserConfig& c) {
         // "foo=" has an empty text as its value and keeps its "=", unlike the bare "foo". Only
         // the lower-case words switch on or off, so TRUE and False pass as text. The split is at
         // the first "=": "q=a=b" is the name q with the value "a=b".
         c.Flags = {"foo=", "bar=TRUE", "baz=False", "q=a=b"};
       },
       with(usual, {"--foo=", "--bar=TRUE", "--baz=False", "--q=a=b"})},
      {"one dash is kept, only one double dash is removed",
       [](config::BrowserConfig& c) {
         // "-x" has no double dash to lose, so its name stays "-x" and the launcher's own "--"
         // makes it "---x". "----y" loses two dashes, is named "--y" and comes out as "----y".
         c.Flags = {"-x", "----y"};
       },
       with(usual, {"---x", "----y"})},
      {"no-sandbox=false also stops the launcher adding it",
       [](config::BrowserConfig& c) {
         // With Sandbox on, LaunchOptions does not set no-sandbox itself. The false entry still
         // counts as present, so even for the superuser nothing is added, and the expected set is
         // the same for every user.
         c.Sandbox = true;
         c.Flags = {"no-sandbox=false"};
       },
       with(plain, {"--disable-gpu", "--enable-unsafe-swiftshader", "--remote-debugging-port=0"})},
      {"a later flag wins",
       [](config::BrowserConfig& c) {
         c.Flags = {"lang=de", "lang=fr"};
       },
       with(usual, {"--lang=fr"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::BrowserConfig cfg = baseConfig();
    if (c.change) c.change(cfg);
    const Launch got = launch(base::Context::Background(), cfg);
    EXPECT_EQ(got.exec_path, "/usr/bin/chromium");
    EXPECT_THAT(got.initial_args, IsEmpty());
    EXPECT_EQ(got.switches, c.want);
    // The order counts here, and a direct launch must not carry the variable for the sandbox's
    // root.
    EXPECT_THAT(got.env, ElementsAre("TMPDIR=/tmp/pixtrand-render-x", "TZ=Europe/Berlin"));
    EXPECT_EQ(got.stop_grace, base::Duration::zero());  // killed at once
    EXPECT_THAT(got.remove_after_exit, ElementsAre("/tmp/pixtrand-render-x"));
  }
}

TEST(LaunchOptionsTest, PathAndZone) {
  config::BrowserConfig cfg = baseConfig();
  cfg.Path = "no-such-browser-anywhere";
  cfg.TimeZone = nullptr;
  const Launch got = launch(base::Context::Background(), cfg);
  EXPECT_EQ(got.exec_path, "no-such-browser-anywhere");  // executed unchanged, fails at launch
  EXPECT_THAT(got.env, ElementsAre("TMPDIR=/tmp/pixtrand-render-x", "TZ=UTC"));

  cfg.Path = "sh";  // a bare name is looked up in PATH
  // Where sh is installed differs between machines, so the checks are only that the path ends in
  // "h" and is no longer the bare name.
  EXPECT_EQ(launch(base::Context::Background(), cfg).exec_path.back(), 'h');
  EXPECT_NE(launch(base::Context::Background(), cfg).exec_path, "sh");
}

TEST(LaunchOptionsTest, Namespaced) {
  traces::SpanContext traced;
  traced.trace_id = traces::TraceID::FromHex("0af7651916cd43dd8448eb211c80319c").value();
  traced.span_id = traces::SpanID::FromHex("b7ad6b7169203331").value();
  traces::SpanContext no_span = traced;
  // The trace identifier stays set; only the span's is cleared, which must be enough to make the
  // context invalid.
  no_span.span_id = {};
  const struct {
    std::string name;
    base::Context ctx;
    std::string want_trace;
  } cases[] = {
      {"no trace", base::Context::Background(), ""},
      {"a trace", traces::ContextWithRemoteSpanContext(base::Context::Background(), traced),
       "0af7651916cd43dd8448eb211c80319c"},
      {"a trace identifier without a span is no trace",
       traces::ContextWithRemoteSpanContext(base::Context::Background(), no_span), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::BrowserConfig cfg = baseConfig();
    cfg.Namespaced = true;
    cfg.Path = "chromium";
    cfg.Flags = {"user-data-dir=/elsewhere"};
    const Launch got = launch(c.ctx, cfg);
    EXPECT_EQ(got.exec_path, "/proc/self/exe");
    // An empty trace identifier is still passed as an argument of its own, so "--" keeps its
    // place. The browser's bare name stays as configured, because the executable being started is
    // the program itself.
    EXPECT_THAT(got.initial_args,
                ElementsAre("_internal_sandbox", "bootstrap", "--tmp", "/tmp/pixtrand-render-x", "--cwd",
                            "/tmp", "--trace", c.want_trace, "--", "chromium"));
    EXPECT_EQ(got.switches, with(kDefaultSwitches, {"--disable-gpu", "--enable-unsafe-swiftshader",
                                                    "--no-sandbox", "--remote-debugging-port=0",
                                                    "--window-size=1000,500", "--user-data-dir=/elsewhere"}));
    // The browser's TMPDIR is its /tmp; bootstrap makes its root in the
    // render's directory, which goes with the browser whatever happens.
    EXPECT_THAT(got.env, ElementsAre("TMPDIR=/tmp", "TZ=Europe/Berlin",
                                     "PIXTRAND_SANDBOX_ROOT_PARENT=/tmp/pixtrand-render-x"));
    // Bootstrap is asked to stop first, so that it removes its root.
    EXPECT_EQ(got.stop_grace, kSandboxStopGrace);
    EXPECT_THAT(got.remove_after_exit, ElementsAre("/tmp/pixtrand-render-x"));

    // The flag above hid the profile directory that a namespaced launch sets by itself; without
    // it, the sandbox's /tmp must appear.
    cfg.Flags.clear();
    EXPECT_TRUE(launch(c.ctx, cfg).switches.contains("--user-data-dir=/tmp"));
  }
}

}  // namespace
}  // namespace pixtrand::service
