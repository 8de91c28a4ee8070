/*
 * Builds a launch in two steps: options fill a LaunchSettings record, then LaunchArgs turns that
 * record into the browser's argument list. An option is a closure that does nothing until
 * NewLaunchSettings calls it, so where two options write the same field or switch, their order in
 * the list decides the outcome. The switch table is the meeting point: most options only store an
 * entry there, and LaunchArgs reads it both to print switches and to decide which automatic
 * arguments to add.
 */
#include "cdp/launch_settings.h"

#include <unistd.h>

#include "base/process.h"

namespace pixtrand::cdp {

namespace {

const base::Error ErrInvalidFlag = base::Error::New("invalid exec pool flag");

}  // namespace

LaunchSettings NewLaunchSettings(const std::vector<ExecAllocatorOption>& opts) {
  LaunchSettings s;
  // An option must hold a callable; an empty std::function throws here.
  for (const auto& o : opts) o(s);
  // Searched only after all options have run, so a path set by ExecPath skips the search.
  if (s.execPath.empty()) s.execPath = findExecPath();
  return s;
}

const std::string* NamedProfile(const LaunchSettings& s) {
  const auto it = s.initFlags.find("user-data-dir");
  // A value that is not a string gives null as well, so after Flag("user-data-dir", false)
  // LaunchArgs still adds profileDir.
  return it == s.initFlags.end() ? nullptr : std::get_if<std::string>(&it->second);
}

base::Result<std::vector<std::string>> LaunchArgs(const LaunchSettings& s, const std::string& profileDir) {
  std::vector<std::string> args = s.initialArgs;
  // The table is a std::map, so switches come out sorted by name, not in option order.
  for (const auto& [name, value] : s.initFlags) {
    if (const bool* b = std::get_if<bool>(&value)) {
      if (*b) args.push_back("--" + name);
    } else if (const std::string* text = std::get_if<std::string>(&value)) {
      args.push_back("--" + name + "=" + *text);
    } else {
      // Numbers end up here: a port has to be given as the string "9222", not as an int64_t.
      return std::unexpected(ErrInvalidFlag);
    }
  }
  if (NamedProfile(s) == nullptr) args.push_back("--user-data-dir=" + profileDir);
  // The test is for presence, not value: Flag("no-sandbox", false) prints nothing, yet still keeps
  // the automatic switch away for the superuser.
  if (!s.initFlags.contains("no-sandbox") && ::geteuid() == 0) args.emplace_back("--no-sandbox");
  // Port 0 lets the browser pick a free port.
  if (!s.initFlags.contains("remote-debugging-port")) args.emplace_back("--remote-debugging-port=0");
  args.emplace_back("about:blank");
  return args;
}

std::string findExecPath() {
  for (const char* name :
       {"headless_shell", "headless-shell", "chromium", "chromium-browser", "google-chrome",
        "google-chrome-stable", "google-chrome-beta", "google-chrome-unstable", "/usr/bin/google-chrome",
        "/usr/local/bin/chrome", "/snap/bin/chromium", "chrome"}) {
    // The first hit wins, so the headless shell is preferred over a full browser.
    if (auto found = base::LookPath(name)) return *found;
  }
  return "google-chrome";
}

ExecAllocatorOption ExecPath(std::string path) {
  return [path = std::move(path)](LaunchSettings& s) {
    // The lookup runs when the option is applied. A name that is not found is kept as given, so
    // the default search does not replace it.
    auto found = base::LookPath(path);
    s.execPath = found ? *found : path;
  };
}

ExecAllocatorOption InitialArgs(std::vector<std::string> args) {
  // Replaces the arguments of an earlier InitialArgs, whereas Env and RemoveAfterExit append.
  return [args = std::move(args)](LaunchSettings& s) { s.initialArgs = args; };
}

ExecAllocatorOption Flag(std::string name, FlagValue value) {
  // Stores a copy, so one option can be applied to several records.
  return [name = std::move(name), value = std::move(value)](LaunchSettings& s) { s.initFlags[name] = value; };
}

ExecAllocatorOption UserDataDir(std::string dir) { return Flag("user-data-dir", FlagValue(std::move(dir))); }

ExecAllocatorOption WindowSize(int width, int height) {
  // WindowSize(1280, 720) becomes --window-size=1280,720.
  return Flag("window-size", FlagValue(std::to_string(width) + "," + std::to_string(height)));
}

ExecAllocatorOption Env(std::vector<std::string> entries) {
  return [entries = std::move(entries)](LaunchSettings& s) {
    s.initEnv.insert(s.initEnv.end(), entries.begin(), entries.end());
  };
}

ExecAllocatorOption WSURLReadTimeout(base::Duration d) {
  return [d](LaunchSettings& s) { s.wsURLReadTimeout = d; };
}

ExecAllocatorOption GracefulStop(base::Duration grace) {
  return [grace](LaunchSettings& s) { s.stopGrace = grace; };
}

ExecAllocatorOption Nice(int increment) {
  // Overwrites rather than adds: Nice(5) twice leaves 5.
  return [increment](LaunchSettings& s) { s.nice = increment; };
}

ExecAllocatorOption RemoveAfterExit(std::string dir) {
  return [dir = std::move(dir)](LaunchSettings& s) { s.removeAfterExit.push_back(dir); };
}

const ExecAllocatorOption NoFirstRun = Flag("no-first-run", true);
const ExecAllocatorOption NoDefaultBrowserCheck = Flag("no-default-browser-check", true);
// Sets three switches; a later Flag("mute-audio", false) turns one off and keeps the others.
const ExecAllocatorOption Headless = [](LaunchSettings& s) {
  s.initFlags["headless"] = true;
  s.initFlags["hide-scrollbars"] = true;
  s.initFlags["mute-audio"] = true;
};
const ExecAllocatorOption DisableGPU = [](LaunchSettings& s) {
  s.initFlags["disable-gpu"] = true;
  s.initFlags["enable-unsafe-swiftshader"] = true;
};
const ExecAllocatorOption NoSandbox = Flag("no-sandbox", true);

const std::vector<ExecAllocatorOption>& DefaultLaunchOptions() {
  // Copies the option constants above on the first call, so that call must come after their
  // initialisation, not from another file's static initialiser.
  static const std::vector<ExecAllocatorOption> opts = {
      NoFirstRun,
      NoDefaultBrowserCheck,
      Headless,
      Flag("disable-background-networking", true),
      Flag("enable-features", "NetworkService,NetworkServiceInProcess"),
      Flag("disable-background-timer-throttling", true),
      Flag("disable-backgrounding-occluded-windows", true),
      Flag("disable-breakpad", true),
      Flag("disable-client-side-phishing-detection", true),
      Flag("disable-default-apps", true),
      Flag("disable-dev-shm-usage", true),
      Flag("disable-extensions", true),
      Flag("disable-features", "site-per-process,Translate,BlinkGenPropertyTrees"),
      Flag("disable-hang-monitor", true),
      Flag("disable-ipc-flooding-protection", true),
      Flag("disable-popup-blocking", true),
      Flag("disable-prompt-on-repost", true),
      Flag("disable-renderer-backgrounding", true),
      Flag("disable-sync", true),
      Flag("force-color-profile", "srgb"),
      Flag("metrics-recording-only", true),
      Flag("safebrowsing-disable-auto-update", true),
      Flag("enable-automation", true),
      Flag("password-store", "basic"),
      Flag("use-mock-keychain", true),
  };
  return opts;
}

}  // namespace pixtrand::cdp
