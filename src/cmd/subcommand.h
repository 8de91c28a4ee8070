// Subcommand: how a subcommand of the root command is put together. Each
// subcommand package declares its CLI11 app (name, usage, options) under the
// root app and returns the action to run when that subcommand was invoked.
// Built once at start-up on the main thread.
#pragma once

#include <functional>

#include <CLI/CLI.hpp>

#include "base/context.h"
#include "base/error.h"

namespace pixtrand::cmd {

struct Subcommand {
  CLI::App* app = nullptr;  // owned by the root app
  // Runs the subcommand with the run scope. Called only when app was parsed.
  std::function<base::Status(const base::Context& run_scope)> run;
};

}  // namespace pixtrand::cmd
