/*
 * Builds a trace provider from the tracing options and finds the code that makes its exporter. The
 * steps run in order, and the first failure ends the build: TLS files, exporter settings,
 * exporter, resource, then the provider itself. When the caller passes no factory, the exporter
 * module is loaded from the executable's directory, and the outcome of that load is shared by the
 * whole process.
 */
#include "traces/otlp_provider.h"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "base/log.h"
#include "traces/batch_processor.h"
#include "traces/exporter_settings.h"
#include "traces/resource.h"
#include "traces/sampler.h"
#include "traces/tls_config.h"

namespace pixtrand::traces {

base::Result<std::shared_ptr<TracerProvider>> NewTracerProvider(
    const base::Context& ctx, const std::string& endpoint, std::optional<bool> insecure,
    const std::map<std::string, std::string>& headers, const std::string& compressor, base::Duration timeout,
    const std::string& trusted_certificate, const std::string& client_certificate,
    const std::string& client_key, const std::string& service_name, const Env& env,
    OTLPExporterFactory exporters) {
  const auto& log = base::log::Default();
  if (endpoint.empty()) {
    log.Info(ctx, "no tracing endpoint configured, not setting up tracing");
    // A null pointer inside a successful result: callers must test the pointer as well as the
    // result.
    return std::shared_ptr<TracerProvider>();
  }
  auto tls = NewTLSConfig(ctx, trusted_certificate, client_certificate, client_key, env);
  // Returned without a wrapper, unlike the exporter and resource errors below.
  if (!tls) return base::Fail(tls.error());

  ExporterPlan plan =
      ExporterOptionsFromEndpoint(endpoint, insecure, headers, compressor, timeout, std::move(*tls));
  const bool http = plan.protocol == Protocol::kHTTP;
  log.Info(ctx, http ? "setting up HTTP trace exporter" : "setting up gRPC trace exporter",
           {{"endpoint", RedactEndpoint(endpoint)}});
  // Gathers the settings, module loading and construction failures in one result, so that all
  // three get the same protocol-specific prefix below.
  auto created = [&]() -> base::Result<std::shared_ptr<SpanExporter>> {
    auto settings = http ? ResolveHTTPSettings(plan.options, env) : ResolveGRPCSettings(plan.options, env);
    if (!settings) return base::Fail(settings.error());
    // Loaded only once the settings have resolved, so a bad setting is reported without touching
    // the module.
    if (exporters == nullptr) {
      auto loaded = LoadOTLPExporterModule();
      if (!loaded) return base::Fail(loaded.error());
      exporters = *loaded;
    }
    return exporters(plan.protocol, *settings, env);
  }();
  if (!created) {
    return base::Fail(base::Error::Wrap(
        http ? "failed to create HTTP trace exporter" : "failed to create gRPC trace exporter",
        created.error()));
  }
  std::shared_ptr<SpanExporter> exporter = std::move(*created);

  // The service's own resource wins over the default one and the resource
  // variables, so the configured service name always holds.
  auto base_resource = DefaultResource(env);
  // The service name is passed as the second argument, the side meant to win the merge; a failed
  // default resource skips the merge and carries its error on to the check below.
  auto resource =
      base_resource ? MergeResources(*base_resource, Resource{.attributes = {{"service.name", service_name}},
                                                              .schema_url = kSemConvSchemaURL})
                    : base::Result<Resource>(base::Fail(base_resource.error()));
  // No processor owns the exporter yet, so it is shut down here; its own status is dropped in
  // favour of the resource error.
  if (!resource) {
    (void)exporter->Shutdown(ctx);
    return base::Fail(base::Error::Wrap("failed to create resource for tracer", resource.error()));
  }

  TracerProviderOptions opts;
  // The processor takes over the exporter, and the provider in turn holds the processor through
  // the options.
  opts.processors.push_back(
      std::make_shared<BatchSpanProcessor>(std::move(exporter), BatchOptionsFromEnv(env)));
  opts.resource = std::move(*resource);
  opts.sampler = SamplerFromEnv(env);
  return std::make_shared<TracerProvider>(std::move(opts));
}

base::Result<OTLPExporterFactory> LoadOTLPExporterModule() {
  // The static is initialised once, even with concurrent first callers. A failure is kept too:
  // later calls return the same error without trying again.
  static const base::Result<OTLPExporterFactory> loaded = []() -> base::Result<OTLPExporterFactory> {
    std::array<char, 4096> exe{};
    // readlink adds no terminator, so the path is built from the returned length. If it fails, the
    // directory falls back to ".", giving "./pixtrand-otlp.so"; the slash makes dlopen take this
    // as a path and not search the library directories.
    const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
    const std::filesystem::path dir =
        n > 0 ? std::filesystem::path(std::string(exe.data(), static_cast<size_t>(n))).parent_path() : ".";
    const std::string path = (dir / "pixtrand-otlp.so").string();
    // Never closed: exporters made by the module live until the process ends.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // dlerror clears its message when read, so each failing step reads it once, straight away.
    const char* err = module == nullptr ? ::dlerror() : nullptr;
    void* entry = module != nullptr ? ::dlsym(module, "pixtrand_otlp_exporter_factory_v1") : nullptr;
    if (module != nullptr && entry == nullptr) err = ::dlerror();
    if (entry == nullptr) {
      return base::Fail("failed to load the OTLP exporter module " + path + ": " +
                        (err ? err : "no entry point"));
    }
    // Calling the entry only yields the factory pointer; no exporter is made until
    // NewTracerProvider calls that factory.
    return reinterpret_cast<OTLPExporterFactory (*)()>(entry)();
  }();
  return loaded;
}

}  // namespace pixtrand::traces
