/*
 * Builds the command line, runs the chosen subcommand and turns its status into the process exit
 * code. Main sets up signal handling and calls RootCmd::Run, which parses the arguments, resolves
 * the logging options, installs the configured logger and only then starts the subcommand.
 * Failures travel back as a base::Status and are logged once, in Main.
 */
#include "cmd/root.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "api/server/listen_and_serve.h"
#include "base/log.h"
#include "cmd/healthcheck/healthcheck_cmd.h"
#include "cmd/sandbox/sandbox_cmd.h"
#include "cmd/server/server_cmd.h"
#include "cmd/signals.h"
#include "config/logging.h"
#include "service/version.h"
#include "traces/install.h"

namespace pixtrand::cmd {

RootCmd::RootCmd()
    : app_("A service for Vorlane to render images and documents from Vorlane websites.", "pixtrand") {
  service::VersionService versions;
  app_.set_version_flag("--version,-v", "pixtrand version " + versions.GetPrettyVersion(),
                        "Print the version and exit");
  logging_ = config::Command::Attach(&app_, config::LoggingFlags());
  subcommands_.push_back(healthcheck::NewCmd(app_));
  subcommands_.push_back(server::NewCmd(app_));
  subcommands_.push_back(sandbox::NewCmd(app_));
  // Lets an option the subcommand does not know go up to the root, so the logging options also
  // work after the subcommand's name.
  for (auto& sub : subcommands_) sub.app->fallthrough();
}

// Needs logging_ resolved. On a bad level it returns before SetDefault, so the earlier logger
// stays and reports the error.
base::Status RootCmd::startHook() {
  auto level = config::LoggingConfigFromCommand(*logging_);
  if (!level) return base::Fail(level.error());
  auto handler = std::make_shared<base::log::TraceHandler>(
      std::make_shared<base::log::TextHandler>(base::log::Sink::Stdout(), *level, true));
  base::log::SetDefault(base::log::Logger(handler));
  return base::Ok();
}

base::Status RootCmd::Run(const base::Context& run_scope, int argc, const char* const* argv) {
  // The help and version exceptions derive from CLI::ParseError, so their handlers must stand
  // before the general one.
  try {
    if (argc > 0 && argv[0] != nullptr && app_.get_name().empty()) app_.name(argv[0]);
    std::vector<std::string> args = config::PrepareArgs(app_, argc, argv);
    // CLI11 takes arguments from the back of the vector: {"a", "b"} must be passed as {"b", "a"}.
    std::reverse(args.begin(), args.end());
    app_.parse(args);
  } catch (const CLI::CallForHelp& e) {
    app_.exit(e);
    return base::Ok();
  } catch (const CLI::CallForAllHelp& e) {
    app_.exit(e);
    return base::Ok();
  } catch (const CLI::CallForVersion& e) {
    app_.exit(e);
    return base::Ok();
  } catch (const CLI::ParseError& e) {
    return base::Fail(std::string(e.what()));
  }
  if (auto st = logging_->Resolve(); !st) return st;
  if (auto st = startHook(); !st) return st;
  for (auto& sub : subcommands_) {
    if (sub.app->parsed()) return sub.run(run_scope);
  }
  std::cout << app_.help();
  return base::Ok();
}

std::unique_ptr<RootCmd> NewRootCmd() { return std::make_unique<RootCmd>(); }

int Main(int argc, const char* const* argv) {
  // The provisional default logger (DEBUG, with sources, to standard output)
  // is in place from the start; it reports option-parsing failures.
  IgnoreBrokenPipes();
  SignalScope signals(base::Context::Background());
  auto root = NewRootCmd();
  const base::Status result = root->Run(signals.ctx(), argc, argv);
  // A command that ends with Canceled counts as a normal stop: nothing is logged and the exit code
  // is 0.
  const bool failed = !result && !base::Is(result.error(), base::Canceled);
  if (failed) base::log::Error("error running command", {{"err", result.error().Message()}});
  const int status = failed ? 1 : 0;
  // A request handler, or the span exporter after its time-limited shut-down,
  // still runs: end without tearing down what it uses (static objects of
  // this program and of the libraries it loaded).
  if ((failed && base::Is(result.error(), api::ErrHandlersStillRunning())) || traces::ExporterLeftRunning()) {
    // _Exit runs no destructors or exit handlers and need not flush, so buffered output is written
    // out first.
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace pixtrand::cmd
