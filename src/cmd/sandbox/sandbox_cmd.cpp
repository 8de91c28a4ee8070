#include "cmd/sandbox/sandbox_cmd.h"

#include <memory>

#include "traces/log_trace_ids.h"

namespace pixtrand::cmd::sandbox {

Subcommand NewCmd(CLI::App& root) {
  CLI::App* app = root.add_subcommand("_internal_sandbox", "Starts the browser in a best-effort sandbox.");
  app->group("");  // hidden from help
  app->require_subcommand(1);

  CLI::App* supported = app->add_subcommand(
      "supported", "Check if the current environment supports sandboxing. This is best-effort.");

  auto flags = std::make_shared<RunFlags>();
  CLI::App* run = app->add_subcommand("run", "Run a command inside the sandbox.");
  run->add_option("--mount", flags->mount,
                  "Additional mount points to bind into the sandbox in the form of "
                  "host_path:container_path(:rw)")
      ->allow_extra_args(false);
  run->add_option("--cwd", flags->cwd, "The working directory inside the sandbox.")->capture_default_str();
  run->add_option("--trace", flags->trace,
                  "The OpenTelemetry trace ID to use in logs. This does not change anything about the "
                  "browser, only the sandbox's log output.");
  run->add_option("--tmp", flags->tmp,
                  "The directory to mount as /tmp insidee the sandbox. This is intended to be a read-write "
                  "bind mount.")
      ->required();
  run->add_option("command", flags->command, "The command to run, after \"--\".");

  // bootstrap passes every argument on to run unchanged, "--" included: all
  // of them become extras, in order. The positional below accepts nothing; it
  // exists so that a leading "--" is kept as an extra instead of ending the
  // subcommand, and everything after the first word is an extra as well.
  CLI::App* bootstrap = app->add_subcommand("bootstrap", "Bootstrap the sandbox environment.");
  bootstrap->set_help_flag();
  bootstrap->fallthrough(false);
  bootstrap->allow_extras();
  bootstrap->prefix_command();
  bootstrap->validate_positionals();
  bootstrap->add_option("args", "The arguments passed on to run.")
      ->check(CLI::Validator([](std::string&) { return std::string("passed on as an extra"); }, ""))
      ->group("");

  return Subcommand{app, [=](const base::Context& ctx) -> base::Status {
                      if (supported->parsed()) return runSupported(ctx);
                      if (run->parsed() || bootstrap->parsed()) {
                        // The lines of run carry the trace ID given with
                        // --trace; the server command installs the same.
                        traces::InstallLogTraceIDs();
                      }
                      if (run->parsed()) return runSandboxed(ctx, *flags);
                      if (bootstrap->parsed()) return runBootstrap(ctx, bootstrap->remaining());
                      return base::Fail("no sandbox step given");
                    }};
}

}  // namespace pixtrand::cmd::sandbox
