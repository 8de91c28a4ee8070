/*
 * Turns option-filled fields into a browser command line, starts the process, connects to its
 * DevTools endpoint and ties its life to scopes. Options write into an ExecAllocator, Allocate
 * reads those fields, and each started process gets a Launch record. The allocator's list and the
 * context's release operation share that record, so either can end the browser. A launch is
 * registered before the steps that wait for the endpoint, so a failure there still leaves the
 * process with an owner.
 */
#include "cdp/allocator.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/process.h"
#include "base/temp_dir.h"
#include "cdp/browser_process.h"

extern char** environ;

namespace pixtrand::cdp {

namespace {

const base::Error ErrInvalidFlag = base::Error::New("invalid exec pool flag");

// The argument list without the automatic additions.
base::Result<std::vector<std::string>> switchArgs(const ExecAllocator& a) {
  std::vector<std::string> args = a.initialArgs;
  // The map yields switches sorted by name, whatever order the options came in. For example
  // headless=true, mute-audio=false and window-size="800,600" give --headless
  // --window-size=800,600.
  for (const auto& [name, value] : a.initFlags) {
    if (const bool* b = std::get_if<bool>(&value)) {
      if (*b) args.push_back("--" + name);
    } else if (const std::string* s = std::get_if<std::string>(&value)) {
      args.push_back("--" + name + "=" + *s);
    } else {
      // An int64_t or double ends up here and fails the whole list. Allocate builds the list
      // first, so no profile or process exists yet at that point.
      return std::unexpected(ErrInvalidFlag);
    }
  }
  return args;
}

// True only for a string value: a bool under the same name counts as unset. Switches passed
// through initialArgs are not looked at.
bool hasStringFlag(const ExecAllocator& a, const std::string& name) {
  const auto it = a.initFlags.find(name);
  return it != a.initFlags.end() && std::holds_alternative<std::string>(it->second);
}

void appendAutomatic(const ExecAllocator& a, std::vector<std::string>& args) {
  // Presence is what counts here, not the value: no-sandbox=false prints nothing, yet still keeps
  // the automatic --no-sandbox away when running as root.
  if (!a.initFlags.contains("no-sandbox") && ::geteuid() == 0) args.emplace_back("--no-sandbox");
  // Port 0 lets the browser pick a free port, so several can run side by side; the address it
  // really uses has to be read back afterwards.
  if (!a.initFlags.contains("remote-debugging-port")) args.emplace_back("--remote-debugging-port=0");
  args.emplace_back("about:blank");
}

// The child's environment: ours, then extra entries replacing ours by name.
std::vector<std::string> childEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& entry : extra) {
    // An entry without '=' is its own key, since find gives npos and substr then takes the whole
    // text. With TMPDIR=/tmp inherited, an extra TMPDIR=/a removes the old entry and is appended.
    // A name repeated within extra keeps its last value.
    const std::string key = entry.substr(0, entry.find('='));
    std::erase_if(env, [&](const std::string& have) { return have.substr(0, have.find('=')) == key; });
    env.push_back(entry);
  }
  return env;
}

// The steps of Allocate.

// A temporary profile, unless the switches name one; its path goes into
// the arguments.
base::Result<base::TempDir> makeProfile(const ExecAllocator& a, std::vector<std::string>& args) {
  // The empty TempDir tells later steps that the caller owns the profile: Allocate then takes the
  // path from the switch, and startBrowser leaves TMPDIR alone.
  if (hasStringFlag(a, "user-data-dir")) return base::TempDir();
  auto dir = base::TempDir::Make("cdp-runner");
  if (!dir) return std::unexpected(dir.error());
  args.push_back("--user-data-dir=" + dir->path());
  return dir;
}

// Starts the browser with its arguments, environment and profile.
base::Result<std::unique_ptr<BrowserProcess>> startBrowser(const ExecAllocator& a,
                                                           std::vector<std::string> args,
                                                           base::TempDir profile) {
  // Chromium keeps its own temporary files (the process-singleton socket
  // directory, shared-memory files with --disable-dev-shm-usage) in TMPDIR
  // and removes them only when it shuts down cleanly, which a killed browser
  // never does. With a temporary profile they go into the profile, so they
  // are removed with it, unless the caller sets TMPDIR itself.
  std::vector<std::string> extraEnv = a.initEnv;
  const bool callerTmp = std::any_of(a.initEnv.begin(), a.initEnv.end(),
                                     [](const std::string& e) { return e.starts_with("TMPDIR="); });
  if (!profile.path().empty() && !callerTmp) extraEnv.push_back("TMPDIR=" + profile.path());
  BrowserProcess::Plan plan;
  plan.path = a.execPath;
  plan.args = std::move(args);
  if (!extraEnv.empty()) plan.env = childEnv(extraEnv);
  // Moved only after its path has been used for TMPDIR above; from here the plan owns the
  // directory.
  plan.profile = std::move(profile);
  plan.removeAfterExit = a.removeAfterExit;
  plan.stopGrace = a.stopGrace;
  // Only the variable's presence matters, so an empty value also turns the signal off.
  plan.deathSignal = std::getenv("LAMBDA_TASK_ROOT") == nullptr;
  return BrowserProcess::Start(std::move(plan));
}

}  // namespace

// One browser process and what ties it to its scopes. Finish is run by the
// context's end operation, by Wait or by the destructor, whichever comes
// first; it unhooks the scopes, ends the process and cleans up.
struct ExecAllocator::Launch {
  std::unique_ptr<BrowserProcess> process;
  std::shared_ptr<base::Channel<int>> allocated;  // closed once the process is gone
  std::mutex mu;                                  // guards the rest
  std::optional<base::DoneCallback> killOnEnd;    // the allocating scope's end ends the browser
  std::optional<base::DoneCallback> onLost;       // a lost connection ends the context's scope
  bool finished = false;

  void Finish() {
    // Held until the process has ended, so a second caller blocks here and returns only once the
    // first has finished the work.
    std::lock_guard lock(mu);
    if (finished) return;
    finished = true;
    onLost.reset();
    // The callback holds a bare pointer to the process, so it is dropped while the process object
    // still exists.
    killOnEnd.reset();
    process->Finish();
    // Closed last, because a receiver on this channel takes the close to mean that the browser is
    // gone.
    if (allocated) allocated->Close();
  }
};

std::string findExecPath() {
  // The first name that resolves wins, so headless builds are preferred over a full browser.
  for (const char* name :
       {"headless_shell", "headless-shell", "chromium", "chromium-browser", "google-chrome",
        "google-chrome-stable", "google-chrome-beta", "google-chrome-unstable", "/usr/bin/google-chrome",
        "/usr/local/bin/chrome", "/snap/bin/chromium", "chrome"}) {
    if (auto found = base::LookPath(name)) return *found;
  }
  // Nothing resolved: the bare name is returned and no error is reported here.
  return "google-chrome";
}

ExecAllocator::ExecAllocator(const std::vector<ExecAllocatorOption>& opts) {
  // Options run in order and later ones win. Flag("headless", false) after the defaults removes
  // --headless, but leaves the hide-scrollbars and mute-audio switches that Headless also set.
  for (const auto& o : opts) o(*this);
  if (execPath.empty()) execPath = findExecPath();
}

ExecAllocator::~ExecAllocator() { Wait(); }

void ExecAllocator::Wait() {
  std::vector<std::shared_ptr<Launch>> launches;
  {
    std::lock_guard lock(mu_);
    // The list is emptied under the lock and the browsers are finished outside it, so a slow exit
    // does not hold up Allocate or a release, which need the same lock.
    launches.swap(launches_);
  }
  for (auto& l : launches) l->Finish();
}

// Follows the same order as Allocate: switches, profile, automatic additions. The two must be
// changed together, or tests would see a list that no browser gets.
base::Result<std::vector<std::string>> ExecAllocator::BuildArgs(const std::string& tempDir) const {
  auto args = switchArgs(*this);
  if (!args) return args;
  if (!hasStringFlag(*this, "user-data-dir")) args->push_back("--user-data-dir=" + tempDir);
  appendAutomatic(*this, *args);
  return args;
}

base::Result<std::shared_ptr<Browser>> ExecAllocator::Allocate(const base::Context& ctx,
                                                               const std::vector<BrowserOption>& opts) {
  auto c = FromContext(ctx);
  if (!c) return std::unexpected(ErrInvalidContext);
  if (ctx.Done()) return std::unexpected(ctx.Err());

  auto args = switchArgs(*this);
  if (!args) return std::unexpected(args.error());
  auto profile = makeProfile(*this, *args);
  if (!profile) return std::unexpected(profile.error());
  // Copied now because the profile is moved away below. The path is empty only when makeProfile
  // found a string switch, so at() and get() cannot throw.
  const std::string profileDir =
      profile->path().empty() ? std::get<std::string>(initFlags.at("user-data-dir")) : profile->path();
  appendAutomatic(*this, *args);
  auto process = startBrowser(*this, std::move(*args), std::move(*profile));
  if (!process) return std::unexpected(process.error());

  // From here on the context's end operation (or Wait) ends the process.
  auto launch = std::make_shared<Launch>();
  launch->process = std::move(*process);
  launch->allocated = c->allocated;
  // Captures the bare process pointer: capturing launch would make it own itself through killOnEnd
  // and never be freed. It only signals; reaping is left to Finish.
  launch->killOnEnd.emplace(ctx, [p = launch->process.get()] { p->Kill(); });
  {
    std::lock_guard lock(mu_);
    launches_.push_back(launch);
  }
  // Set before the steps below that can fail, since their error returns do not end the process
  // themselves. It captures this, so the allocator must outlive the call. After Wait has taken the
  // list, the erase finds nothing and does no harm.
  c->releaseBrowser = [this, launch] {
    launch->Finish();
    std::lock_guard lock(mu_);
    std::erase(launches_, launch);
  };
  if (c->allocated) {
    base::ChanStatus st{};
    // The received value is not used. Only a wait cut short by ctx stops the launch; a receive
    // that comes back empty for another reason lets it go on.
    if (!c->allocated->Recv(ctx, &st) && st == base::ChanStatus::kDone) return std::unexpected(ctx.Err());
  }

  auto addr = launch->process->ReadAddress(ctx, wsURLReadTimeout);
  if (!addr) return std::unexpected(addr.error());
  auto browser = Browser::NewBrowser(ctx, *addr, opts);
  if (!browser) return std::unexpected(browser.error());
  {
    std::lock_guard lock(launch->mu);
    // Wait may have finished this launch on another thread meanwhile. Hooking up then would leave
    // a callback that Finish no longer removes, hence the check under the launch's lock.
    if (!launch->finished) launch->onLost.emplace((*browser)->LostConnection(), c->cancel);
  }
  (*browser)->SetProcess(static_cast<int>(launch->process->Pid()));
  (*browser)->SetUserDataDir(profileDir);
  return browser;
}

ExecAllocatorOption ExecPath(std::string path) {
  return [path = std::move(path)](ExecAllocator& a) {
    // Looked up when the option is applied, not when it is created; a path that does not resolve
    // is kept as given.
    auto found = base::LookPath(path);
    a.execPath = found ? *found : path;
  };
}

ExecAllocatorOption InitialArgs(std::vector<std::string> args) {
  // Replaces arguments from an earlier InitialArgs, whereas Env and RemoveAfterExit add to what is
  // there.
  return [args = std::move(args)](ExecAllocator& a) { a.initialArgs = args; };
}

ExecAllocatorOption Flag(std::string name, FlagValue value) {
  return [name = std::move(name), value = std::move(value)](ExecAllocator& a) { a.initFlags[name] = value; };
}

ExecAllocatorOption UserDataDir(std::string dir) { return Flag("user-data-dir", FlagValue(std::move(dir))); }

ExecAllocatorOption WindowSize(int width, int height) {
  return Flag("window-size", FlagValue(std::to_string(width) + "," + std::to_string(height)));
}

ExecAllocatorOption Env(std::vector<std::string> entries) {
  return [entries = std::move(entries)](ExecAllocator& a) {
    // Repeated names may pile up here; childEnv lets the last one win.
    a.initEnv.insert(a.initEnv.end(), entries.begin(), entries.end());
  };
}

ExecAllocatorOption WSURLReadTimeout(base::Duration d) {
  return [d](ExecAllocator& a) { a.wsURLReadTimeout = d; };
}

ExecAllocatorOption GracefulStop(base::Duration grace) {
  return [grace](ExecAllocator& a) { a.stopGrace = grace; };
}

ExecAllocatorOption RemoveAfterExit(std::string dir) {
  return [dir = std::move(dir)](ExecAllocator& a) { a.removeAfterExit.push_back(dir); };
}

const ExecAllocatorOption NoFirstRun = Flag("no-first-run", true);
const ExecAllocatorOption NoDefaultBrowserCheck = Flag("no-default-browser-check", true);
const ExecAllocatorOption Headless = [](ExecAllocator& a) {
  a.initFlags["headless"] = true;
  a.initFlags["hide-scrollbars"] = true;
  a.initFlags["mute-audio"] = true;
};
const ExecAllocatorOption DisableGPU = [](ExecAllocator& a) {
  a.initFlags["disable-gpu"] = true;
  a.initFlags["enable-unsafe-swiftshader"] = true;
};
const ExecAllocatorOption NoSandbox = Flag("no-sandbox", true);

const std::vector<ExecAllocatorOption>& DefaultLaunchOptions() {
  // Built on the first call from copies of the constants above, so it must not be called from
  // another file's static initializer, which may run before they are set.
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

ContextScope NewExecAllocator(const base::Context& parent, const std::vector<ExecAllocatorOption>& opts) {
  auto alloc = std::make_shared<ExecAllocator>(opts);
  auto scope = base::WithCancel(parent);
  auto c = std::make_shared<Context>();
  c->Allocator = alloc;
  base::Context ctx = WithDriverContext(scope.ctx, c);
  return ContextScope{ctx, [cancel = scope.cancel, alloc] {
                        // Cancel comes first: it makes Allocate refuse contexts under this scope
                        // and signals running browsers, which Wait then reaps. The captured alloc
                        // keeps the launcher alive until then.
                        cancel();
                        alloc->Wait();
                      }};
}

}  // namespace pixtrand::cdp
