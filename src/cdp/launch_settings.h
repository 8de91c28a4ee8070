// Launch settings: what the launcher starts a browser with, as one record
// (LaunchSettings) filled by the launch options in order.
//
//   auto settings = cdp::NewLaunchSettings({cdp::ExecPath("chromium"), cdp::Flag("headless", true)});
//
// The record holds the executable, the leading arguments, the table of
// switches (a later option overwrites an earlier switch of the same name),
// the extra environment, the CPU priority, and how the browser is waited
// for and stopped.
// LaunchArgs turns it into the browser's argument list. Records and options
// are values: built once, read by any number of launches, thread-safe to
// share.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace pixtrand::cdp {

// A switch value: true gives "--name", false nothing, a string
// "--name=value". Any other kind is refused when a browser is started
// ("invalid exec pool flag").
using FlagValue = std::variant<bool, std::string, int64_t, double>;

struct LaunchSettings {
  static constexpr base::Duration kDefaultWSURLReadTimeout = std::chrono::seconds(20);

  // The executable; found by the default search (findExecPath) when no
  // option names one.
  std::string execPath{};
  // Placed before all switches, in order.
  std::vector<std::string> initialArgs{};
  std::map<std::string, FlagValue> initFlags{};
  // Extra environment entries (name=value), after the service's own.
  std::vector<std::string> initEnv{};
  // How long to wait for the DevTools endpoint address.
  base::Duration wsURLReadTimeout = kDefaultWSURLReadTimeout;
  // Zero: the browser is ended with SIGKILL. Otherwise with SIGTERM, and
  // SIGKILL for its process group after this grace (GracefulStop).
  base::Duration stopGrace{};
  // Removed with the browser's profile (RemoveAfterExit).
  std::vector<std::string> removeAfterExit{};
  // Added to this program's nice value for the browser (Nice).
  int nice = 0;
};

using ExecAllocatorOption = std::function<void(LaunchSettings&)>;

// The settings of the options, applied in order; then, with no executable
// named, the one the default search finds.
LaunchSettings NewLaunchSettings(const std::vector<ExecAllocatorOption>& opts);

// The argument list a browser gets: the leading arguments, the switches,
// --user-data-dir=<profileDir> unless a switch names one, and the automatic
// additions (--no-sandbox for the superuser, --remote-debugging-port=0,
// about:blank). Fails with "invalid exec pool flag".
base::Result<std::vector<std::string>> LaunchArgs(const LaunchSettings& s, const std::string& profileDir);

// Whether the switches name a profile directory (and which).
const std::string* NamedProfile(const LaunchSettings& s);

// The browser executable found by the default search ("google-chrome" when none).
std::string findExecPath();

ExecAllocatorOption ExecPath(std::string path);
ExecAllocatorOption InitialArgs(std::vector<std::string> args);
ExecAllocatorOption Flag(std::string name, FlagValue value);
inline ExecAllocatorOption Flag(std::string name, const char* value) {
  return Flag(std::move(name), FlagValue(std::string(value)));
}
ExecAllocatorOption UserDataDir(std::string dir);
ExecAllocatorOption WindowSize(int width, int height);
ExecAllocatorOption Env(std::vector<std::string> entries);
// How long to wait for the endpoint address (20 s by default).
ExecAllocatorOption WSURLReadTimeout(base::Duration d);
// For a program that cleans up after the browser it runs when it is
// terminated (the sandbox's bootstrap): it gets SIGTERM as its parent-death
// signal and when its scope ends, and its process group SIGKILL only when
// it is still there after grace.
ExecAllocatorOption GracefulStop(base::Duration grace);
// Removes dir with everything below it once the browser has exited: when
// the browser is ended, and also when this program dies while the browser
// runs (the browser's guard does it then). For a directory the browser
// writes into, such as a profile given with UserDataDir.
ExecAllocatorOption RemoveAfterExit(std::string dir);
// Starts the browser at a lower CPU priority: increment is added to this
// program's nice value for it (and so for every process it starts), up to
// the kernel's lowest priority; 0 keeps this program's. The browser cannot
// take a higher priority back (base::SpawnOptions::nice_increment).
ExecAllocatorOption Nice(int increment);
extern const ExecAllocatorOption NoFirstRun;
extern const ExecAllocatorOption NoDefaultBrowserCheck;
extern const ExecAllocatorOption Headless;
extern const ExecAllocatorOption DisableGPU;
extern const ExecAllocatorOption NoSandbox;

// The 25 default launch options, in order.
const std::vector<ExecAllocatorOption>& DefaultLaunchOptions();

}  // namespace pixtrand::cdp
