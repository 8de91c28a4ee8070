#include "service/launch_options.h"

#include "cdp/launch_settings.h"
#include "traces/context.h"

namespace pixtrand::service {
namespace {

// One configured flag as a switch: "--" removed once, split at the first
// '='; no value or "true" turns the switch on, "false" off (removing a
// switch set before, a default included), anything else is its text.
cdp::ExecAllocatorOption configuredFlag(std::string_view entry) {
  if (entry.size() >= 2 && entry.starts_with("--")) entry.remove_prefix(2);
  const size_t eq = entry.find('=');
  std::string name(entry.substr(0, eq));
  if (eq == std::string_view::npos) return cdp::Flag(std::move(name), true);
  const std::string_view value = entry.substr(eq + 1);
  if (value == "true") return cdp::Flag(std::move(name), true);
  if (value == "false") return cdp::Flag(std::move(name), false);
  return cdp::Flag(std::move(name), cdp::FlagValue(std::string(value)));
}

}  // namespace

LaunchInputs RequestLaunchInputs(const base::Context& ctx, const config::BrowserConfig& cfg) {
  const traces::SpanContext sc = traces::SpanContextFromContext(ctx);
  return {
      .traceID = sc.IsValid() ? sc.trace_id.Hex() : std::string(),
      .timeZone = cfg.TimeZone != nullptr ? cfg.TimeZone->Name() : std::string(),
  };
}

std::string LaunchTimeZone(const LaunchInputs& inputs) {
  return inputs.timeZone.empty() ? std::string("UTC") : inputs.timeZone;
}

std::vector<cdp::ExecAllocatorOption> LaunchOptions(const std::string& tmp_dir,
                                                    const config::BrowserConfig& cfg,
                                                    const LaunchInputs& inputs) {
  std::vector<cdp::ExecAllocatorOption> opts = cdp::DefaultLaunchOptions();
  if (!cfg.GPU) opts.push_back(cdp::DisableGPU);
  if (!cfg.Sandbox) opts.push_back(cdp::NoSandbox);

  if (cfg.Namespaced) {
    opts.push_back(cdp::ExecPath(kSelfExecutable));
    opts.push_back(cdp::InitialArgs({kSandboxCommand, "bootstrap", "--tmp", tmp_dir, "--cwd", "/tmp",
                                     "--trace", inputs.traceID, "--", cfg.Path}));
    opts.push_back(cdp::UserDataDir("/tmp"));
    // Bootstrap removes its sandbox root when it is asked to stop, rather
    // than killed.
    opts.push_back(cdp::GracefulStop(kSandboxStopGrace));
  } else {
    opts.push_back(cdp::ExecPath(cfg.Path));
    opts.push_back(cdp::UserDataDir(tmp_dir));
  }

  // Written out rather than through WindowSize(int, int), so that no size
  // is narrowed on the way.
  opts.push_back(
      cdp::Flag("window-size", std::to_string(cfg.MinWidth) + "," + std::to_string(cfg.MinHeight)));
  // The browser keeps temporary files of its own (the profile lock's socket
  // directory, shared-memory files) in TMPDIR and removes them only when it
  // shuts down cleanly, which a render's browser never does: they go into
  // the render's directory and so go with it. Inside the sandbox that
  // directory is /tmp (a TMPDIR of the service would not even exist there).
  opts.push_back(cdp::Env(
      {"TMPDIR=" + (cfg.Namespaced ? std::string("/tmp") : tmp_dir), "TZ=" + LaunchTimeZone(inputs)}));
  // The sandbox's root, too, goes inside the render's directory.
  if (cfg.Namespaced) opts.push_back(cdp::Env({std::string(kSandboxRootParentVariable) + "=" + tmp_dir}));

  if (cfg.Nice != 0) opts.push_back(cdp::Nice(static_cast<int>(cfg.Nice)));

  for (const std::string& entry : cfg.Flags) opts.push_back(configuredFlag(entry));
  // The render's directory holds what the browser wrote; it goes once the
  // browser has, even when this program dies first.
  opts.push_back(cdp::RemoveAfterExit(tmp_dir));
  return opts;
}

std::string LaunchWindowSize(const std::vector<cdp::ExecAllocatorOption>& launch) {
  cdp::LaunchSettings s;
  for (const auto& option : launch) option(s);
  const auto it = s.initFlags.find("window-size");
  if (it == s.initFlags.end()) return "";
  const std::string* size = std::get_if<std::string>(&it->second);
  return size != nullptr ? *size : "";
}

base::Result<std::vector<cdp::ExecAllocatorOption>> createAllocatorOptions(const base::Context& ctx,
                                                                           const std::string& tmp_dir,
                                                                           const config::BrowserConfig& cfg) {
  return LaunchOptions(tmp_dir, cfg, RequestLaunchInputs(ctx, cfg));
}

}  // namespace pixtrand::service
