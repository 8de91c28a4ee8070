// cdp_launch_helper: a stand-in for the rendering service in tests that kill
// it. It starts renders the way the service does (a render directory of
// their own as the browser's profile, or as the sandbox's /tmp), reports
// them, and then waits to be killed.
//
//   cdp_launch_helper [--program <pixtrand>] [--url <url>] <render>...
//
// One render per argument: a browser path, or "sandbox:" and a browser path
// for a browser started through the sandbox command of <pixtrand>. Each
// render runs on a thread of its own: the first Run (with Navigate to the
// URL when one is given), then the line "ready <pid>" (the started
// process) on standard output. Without a URL a stand-in browser that never
// prints its DevTools address stays in start-up; "starting" is printed
// once every render has been started. Failures print "failed: ...".
// Sandboxed browsers get /tmp (the render directory) as TMPDIR, and
// bootstrap makes its temporary root inside the render directory.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir.h"
#include "cdp/actions.h"
#include "cdp/allocator.h"
#include "cdp/context.h"

namespace {

using namespace pixtrand;

std::mutex outMu;

void say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string program, url;
  std::vector<std::string> renderArgs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--program" || arg == "--url") && i + 1 < argc) {
      (arg == "--program" ? program : url) = argv[++i];
    } else {
      renderArgs.push_back(arg);
    }
  }
  if (renderArgs.empty()) {
    std::fprintf(stderr, "usage: %s [--program <pixtrand>] [--url <url>] <render>...\n", argv[0]);
    return 2;
  }

  std::vector<std::jthread> renders;
  for (const std::string& render : renderArgs) {
    const bool sandboxed = render.starts_with("sandbox:");
    const std::string browser = sandboxed ? render.substr(8) : render;
    auto dir = base::TempDir::Make("pixtrand-render-");
    if (!dir) {
      say("failed: " + dir.error().Message());
      return 1;
    }
    const std::string tmp = dir->Release();  // the guard removes it once this program is gone
    std::vector<cdp::ExecAllocatorOption> opts = cdp::DefaultLaunchOptions();
    opts.push_back(cdp::DisableGPU);
    opts.push_back(cdp::Flag("disable-component-update", true));
    if (sandboxed) {
      opts.push_back(cdp::ExecPath(program));
      opts.push_back(cdp::InitialArgs({"_internal_sandbox", "bootstrap", "--tmp", tmp, "--cwd", "/tmp",
                                       "--trace", "", "--", "env", "TMPDIR=/tmp", browser}));
      opts.push_back(cdp::UserDataDir("/tmp"));
      opts.push_back(cdp::GracefulStop(std::chrono::seconds(2)));
      // The sandbox's root goes inside the render directory, as the
      // service has it.
      opts.push_back(cdp::Env({"PIXTRAND_SANDBOX_ROOT_PARENT=" + tmp}));
    } else {
      opts.push_back(cdp::ExecPath(browser));
      opts.push_back(cdp::UserDataDir(tmp));
      opts.push_back(cdp::Env({"TMPDIR=" + tmp}));
    }
    opts.push_back(cdp::RemoveAfterExit(tmp));
    // Four browsers start at once here; a loaded machine needs more than
    // the default 20 s for that.
    opts.push_back(cdp::WSURLReadTimeout(std::chrono::seconds(90)));
    renders.emplace_back([opts, url] {
      auto [actx, endAlloc] = cdp::NewExecAllocator(base::Context::Background(), opts);
      auto [ctx, end] = cdp::NewContext(actx);
      base::Status st = url.empty() ? cdp::Run(ctx) : cdp::Run(ctx, cdp::Navigate(url));
      if (!st) {
        say("failed: " + st.error().Message());
        return;
      }
      say("ready " + std::to_string(cdp::FromContext(ctx)->Browser()->Process()));
      ::pause();  // until killed; the render stays in flight
    });
  }
  say("starting");
  ::pause();
  return 0;
}
