#include "traces/otlp_provider.h"

#include "base/log.h"
#include "traces/batch_processor.h"
#include "traces/exporter_settings.h"
#include "traces/grpc_exporter.h"
#include "traces/http_exporter.h"
#include "traces/resource.h"
#include "traces/sampler.h"
#include "traces/tls_config.h"

namespace pixtrand::traces {

base::Result<std::shared_ptr<TracerProvider>> NewTracerProvider(
    const base::Context& ctx, const std::string& endpoint, std::optional<bool> insecure,
    const std::map<std::string, std::string>& headers, const std::string& compressor, base::Duration timeout,
    const std::string& trusted_certificate, const std::string& client_certificate,
    const std::string& client_key, const std::string& service_name, const Env& env) {
  const auto& log = base::log::Default();
  if (endpoint.empty()) {
    log.Info(ctx, "no tracing endpoint configured, not setting up tracing");
    return std::shared_ptr<TracerProvider>();
  }
  auto tls = NewTLSConfig(ctx, trusted_certificate, client_certificate, client_key, env);
  if (!tls) return base::Fail(tls.error());

  ExporterPlan plan =
      ExporterOptionsFromEndpoint(endpoint, insecure, headers, compressor, timeout, std::move(*tls));
  std::shared_ptr<SpanExporter> exporter;
  if (plan.protocol == Protocol::kHTTP) {
    log.Info(ctx, "setting up HTTP trace exporter", {{"endpoint", RedactEndpoint(endpoint)}});
    auto settings = ResolveHTTPSettings(plan.options, env);
    auto created = settings ? NewHTTPExporter(*settings)
                            : base::Result<std::shared_ptr<SpanExporter>>(base::Fail(settings.error()));
    if (!created)
      return base::Fail(base::Error::Wrap("failed to create HTTP trace exporter", created.error()));
    exporter = std::move(*created);
  } else {
    log.Info(ctx, "setting up gRPC trace exporter", {{"endpoint", RedactEndpoint(endpoint)}});
    auto settings = ResolveGRPCSettings(plan.options, env);
    auto created = settings ? NewGRPCExporter(*settings, env)
                            : base::Result<std::shared_ptr<SpanExporter>>(base::Fail(settings.error()));
    if (!created)
      return base::Fail(base::Error::Wrap("failed to create gRPC trace exporter", created.error()));
    exporter = std::move(*created);
  }

  // The service's own resource wins over the default one and the resource
  // variables, so the configured service name always holds.
  auto base_resource = DefaultResource(env);
  auto resource =
      base_resource ? MergeResources(*base_resource, Resource{.attributes = {{"service.name", service_name}},
                                                              .schema_url = kSemConvSchemaURL})
                    : base::Result<Resource>(base::Fail(base_resource.error()));
  if (!resource) {
    (void)exporter->Shutdown(ctx);
    return base::Fail(base::Error::Wrap("failed to create resource for tracer", resource.error()));
  }

  TracerProviderOptions opts;
  opts.processors.push_back(
      std::make_shared<BatchSpanProcessor>(std::move(exporter), BatchOptionsFromEnv(env)));
  opts.resource = std::move(*resource);
  opts.sampler = SamplerFromEnv(env);
  return std::make_shared<TracerProvider>(std::move(opts));
}

}  // namespace pixtrand::traces
