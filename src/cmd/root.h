// The root command `pixtrand`: the logging option, the start hook that
// installs the configured logger, the version flag and the subcommands
// healthcheck, server and the hidden sandbox command. Built and run once on
// the main thread.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/subcommand.h"
#include "config/command.h"

namespace pixtrand::cmd {

class RootCmd {
 public:
  RootCmd();
  // Parses args, runs the start hook and the invoked subcommand. Help and
  // version requests print and succeed.
  base::Status Run(const base::Context& run_scope, int argc, const char* const* argv);

 private:
  base::Status startHook();

  CLI::App app_;
  std::shared_ptr<config::Command> logging_;
  std::vector<Subcommand> subcommands_;
};

std::unique_ptr<RootCmd> NewRootCmd();

// The whole program: provisional logger, run scope, root command, exit status.
int Main(int argc, const char* const* argv);

}  // namespace pixtrand::cmd
