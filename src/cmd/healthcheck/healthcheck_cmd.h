// The `healthcheck` subcommand: asks a running server on this machine for
// GET /healthz and succeeds on a 2xx reply. Meant for container health hooks.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "cmd/subcommand.h"
#include "config/server_config.h"

namespace pixtrand::cmd::healthcheck {

// How long one probe may take in all (connect, TLS, request, reply header).
inline constexpr base::Duration kProbeTimeout = std::chrono::seconds(10);

// Declares `healthcheck` with the server options under root.
Subcommand NewCmd(CLI::App& root);

// The URL probed for a server configuration, or an error for an address that
// is a URL rather than a listen address.
base::Result<std::string> ProbeTarget(const config::ServerConfig& cfg);

// Probes the server; success on a 2xx status.
base::Status Probe(const base::Context& ctx, const config::ServerConfig& cfg,
                   base::Duration timeout = kProbeTimeout);

}  // namespace pixtrand::cmd::healthcheck
