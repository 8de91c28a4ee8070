#include "cmd/server/server_cmd.h"

#include "api/handler.h"
#include "api/middleware/limiter.h"
#include "api/server/listen_and_serve.h"
#include "base/defer.h"
#include "base/log.h"
#include "cmd/maxprocs.h"
#include "cmd/server/listen_options.h"
#include "config/browser_config.h"
#include "config/command.h"
#include "config/rate_limit_config.h"
#include "config/server_config.h"
#include "config/tracing_config.h"
#include "metrics/catalogue.h"
#include "metrics/registry.h"
#include "sandbox/supported.h"
#include "service/browser_service.h"
#include "service/process_stat.h"
#include "service/version.h"
#include "traces/install.h"
#include "traces/log_trace_ids.h"
#include "traces/otlp_provider.h"

namespace pixtrand::cmd::server {
namespace {

// How long the sandbox probe of browser.namespaced may take.
constexpr base::Duration kNamespacedProbeTimeout = std::chrono::seconds(5);

// The probe behind browser.namespaced: a sandboxed `true` must succeed within
// the time limit. It runs while the options are resolved, under the run
// scope that *run_scope holds by then, so a signal ends it at once.
config::SandboxProbe namespacedProbe(std::shared_ptr<const base::Context> run_scope) {
  return [run_scope]() -> base::Status {
    auto probe = base::WithTimeout(*run_scope, kNamespacedProbeTimeout);
    base::Defer end(probe.cancel);
    if (sandbox::Supported(probe.ctx)) return base::Ok();
    if (run_scope->Done()) return base::Fail(run_scope->Err());
    return base::Fail("the sandbox probe failed");
  };
}

base::Status run(const base::Context& run_scope, const config::Command& cmd) {
  // Worker threads from the CPU quota; a failure only costs the sizing.
  if (auto st = SetWorkerThreadsFromQuota(maxProcsLog); !st) {
    base::log::Info("failed to set worker-thread count from CPU quota", {{"err", st.error().Message()}});
  }
  // The configuration records.
  auto server_cfg = config::ServerConfigFromCommand(cmd);
  if (!server_cfg) return base::Fail(base::Error::Wrap("failed to parse server config", server_cfg.error()));
  auto browser_cfg = config::BrowserConfigFromCommand(cmd);
  if (!browser_cfg)
    return base::Fail(base::Error::Wrap("failed to parse browser config", browser_cfg.error()));
  auto tracing_cfg = config::TracingConfigFromCommand(cmd);
  if (!tracing_cfg)
    return base::Fail(base::Error::Wrap("failed to parse tracing config", tracing_cfg.error()));
  auto rate_limit_cfg = config::RateLimitConfigFromCommand(cmd);
  if (!rate_limit_cfg) {
    return base::Fail(base::Error::Wrap("failed to parse process tracker config", rate_limit_cfg.error()));
  }
  // The trace provider, when an endpoint is configured: stored in the scope
  // everything is served under, process-wide, and shut down (flushing what
  // is queued, within its own time limit) on every way out from here.
  auto provider = traces::NewTracerProvider(
      run_scope, tracing_cfg->Endpoint, tracing_cfg->Insecure, tracing_cfg->Headers, tracing_cfg->Compressor,
      tracing_cfg->Timeout, tracing_cfg->TrustedCertificate, tracing_cfg->ClientCertificate,
      tracing_cfg->ClientKey, tracing_cfg->ServiceName);
  if (!provider) return base::Fail(base::Error::Wrap("failed to set up tracer", provider.error()));
  const traces::InstalledTracerProvider tracing(run_scope, std::move(*provider));
  // Log lines written under a request's scope carry its trace id.
  traces::InstallLogTraceIDs();
  // The program's metrics, which everything below updates.
  auto program = metrics::ProgramShared();
  // The memory tracker of browser processes.
  auto tracker = service::NewProcessStatService(*rate_limit_cfg);
  // The admission limiter of the render routes, which the rendering service
  // also asks before it starts a browser ahead of need.
  std::shared_ptr<api::middleware::Limiter> limiter;
  try {
    limiter = api::middleware::NewRateLimiter(program, tracker, *rate_limit_cfg);
  } catch (const std::exception& e) {
    return base::Fail(base::Error::New(
        std::string("failed to create API handler: failed to create rate limiter: ") + e.what()));
  }
  // The rendering service: one fresh browser per render, started ahead of
  // need (browser.standby) until the run scope ends, which ends them first.
  auto browser = std::make_shared<service::BrowserService>(
      tracker, *browser_cfg,
      service::BrowserServiceOptions{.metrics = program, .admission = limiter, .life = run_scope});
  // Version texts.
  auto versions = std::make_shared<service::VersionService>();
  // The metrics registry with every collector, over the program's metrics,
  // which the request handler updates.
  auto registry = metrics::NewRegistry(program);
  // The request handler.
  auto handler =
      api::NewHandler(registry, program, tracker, versions, browser, *server_cfg, *rate_limit_cfg, limiter);
  if (!handler) return base::Fail(base::Error::Wrap("failed to create API handler", handler.error()));
  // The server's options from the configuration and the environment.
  auto listen = ListenOptionsFromConfig(*server_cfg, [](const char* name) { return std::getenv(name); });
  if (!listen) return base::Fail(listen.error());
  // Serve until the run scope ends.
  return api::ListenAndServe(tracing.ctx(), *handler, std::move(*listen));
}

}  // namespace

Subcommand NewCmd(CLI::App& root) {
  CLI::App* app = root.add_subcommand("server", "Run the server part of the service.");
  auto probe_scope = std::make_shared<base::Context>();
  std::vector<config::Flag> flags = config::ServerFlags();
  for (auto& f : config::TracingFlags()) flags.push_back(std::move(f));
  for (auto& f : config::BrowserFlags(namespacedProbe(probe_scope))) flags.push_back(std::move(f));
  for (auto& f : config::RateLimitFlags()) flags.push_back(std::move(f));
  auto cmd = config::Command::Attach(app, std::move(flags));
  return Subcommand{app, [cmd, probe_scope](const base::Context& run_scope) -> base::Status {
                      *probe_scope = run_scope;
                      if (auto st = cmd->Resolve(); !st) return st;
                      return run(run_scope, *cmd);
                    }};
}

}  // namespace pixtrand::cmd::server
