// The `server` subcommand: builds the service in its fixed order and serves
// until the run scope is cancelled.
#pragma once

#include <CLI/CLI.hpp>

#include "cmd/subcommand.h"

namespace pixtrand::cmd::server {

// Declares `server` with its option groups under root.
Subcommand NewCmd(CLI::App& root);

}  // namespace pixtrand::cmd::server
