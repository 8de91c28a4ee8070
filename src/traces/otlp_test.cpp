// The OTLP pieces that need no receiver: the endpoint table, the standard
// exporter variables, TLS settings, every error of NewTracerProvider, the
// protobuf form of spans, gzip and the name lookup. Exports to real receivers are tested
// end to end (tests/e2e).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <condition_variable>
#include <mutex>

#include "captured_log.h"
#include "test_pki.h"
#include "traces/batch_processor.h"
#include "traces/context.h"
#include "traces/exporter_settings.h"
#include "traces/gzip.h"
#include "traces/host_lookup.h"
#include "traces/in_memory_exporter.h"
#include "traces/otlp_provider.h"
#include "traces/otlp_transform.h"
#include "traces/otlp_wire.h"
#include "traces/simple_processor.h"
#include "traces/testing/provider_peer.h"
#include "traces/tls_config.h"
#include "traces/tracer_lookup.h"

namespace pixtrand::traces {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Vars = std::map<std::string, std::string, std::less<>>;

struct EndpointCase {
  std::string endpoint;
  std::optional<bool> insecure{};
  Vars env{};
  bool with_tls = false;
  std::map<std::string, std::string> headers{};
  std::string compressor = "none";
  base::Duration timeout = 10s;
  // Expected:
  Protocol protocol = Protocol::kGRPC;
  std::string target{};  // gRPC target, or HTTP host and port as written
  std::string host{}, port{}, path{};
  bool plain = false;  // no TLS
  std::map<std::string, std::string> want_headers{};
  bool gzip = false;
  base::Duration want_timeout = 10s;
};

TEST(ExporterSettingsTest, EndpointTable) {
  const EndpointCase cases[] = {
      {.endpoint = "collector:4317", .target = "collector:4317"},
      {.endpoint = "grpc://collector:4317", .target = "collector:4317"},
      {.endpoint = "grpc://collector:4317", .insecure = true, .target = "collector:4317", .plain = true},
      {.endpoint = "collector:4317", .insecure = false, .target = "collector:4317"},
      {.endpoint = "grpc://collector:4317", .insecure = true, .with_tls = true, .target = "collector:4317"},
      {.endpoint = "http://collector:4318",
       .protocol = Protocol::kHTTP,
       .target = "collector:4318",
       .host = "collector",
       .port = "4318",
       .path = "/v1/traces",
       .plain = true},
      {.endpoint = "http://collector:4318",
       .insecure = false,
       .protocol = Protocol::kHTTP,
       .target = "collector:4318",
       .host = "collector",
       .port = "4318",
       .path = "/v1/traces"},
      {.endpoint = "https://collector:4318/",
       .protocol = Protocol::kHTTP,
       .target = "collector:4318",
       .host = "collector",
       .port = "4318",
       .path = "/v1/traces"},
      {.endpoint = "https://collector:4318",
       .insecure = true,
       .protocol = Protocol::kHTTP,
       .target = "collector:4318",
       .host = "collector",
       .port = "4318",
       .path = "/v1/traces",
       .plain = true},
      {.endpoint = "https://collector/otlp/v1/traces",
       .protocol = Protocol::kHTTP,
       .target = "collector",
       .host = "collector",
       .port = "443",
       .path = "/otlp/v1/traces"},
      {.endpoint = "http://[::1]:4318/x",
       .protocol = Protocol::kHTTP,
       .target = "[::1]:4318",
       .host = "::1",
       .port = "4318",
       .path = "/x",
       .plain = true},
      {.endpoint = "http://collector",
       .with_tls = true,
       .protocol = Protocol::kHTTP,
       .target = "collector",
       .host = "collector",
       .port = "80",
       .path = "/v1/traces",
       .plain = true},
      // What the program leaves unset comes from the standard variables.
      {.endpoint = "http://collector:4318",
       .env = {{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://elsewhere:1/base/"},
               {"OTEL_EXPORTER_OTLP_HEADERS", "api-key=a%20b, x=1"},
               {"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"},
               {"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"}},
       .timeout = 0s,
       .protocol = Protocol::kHTTP,
       .target = "collector:4318",
       .host = "collector",
       .port = "4318",
       .path = "/base/v1/traces",
       .plain = true,
       .want_headers = {{"api-key", "a b"}, {"x", "1"}},
       .gzip = true,
       .want_timeout = 2500ms},
      {.endpoint = "http://collector:4318",
       .env = {{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://elsewhere:1/traces"},
               {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://elsewhere:1/base"},
               {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "from=traces"},
               {"OTEL_EXPORTER_OTLP_HEADERS", "from=general"}},
       .protocol = Protocol::kHTTP,
       .target = "collector:4318",
       .host = "collector",
       .port = "4318",
       .path = "/traces",
       .plain = true,
       .want_headers = {{"from", "traces"}}},
      // ... and what the program passes wins.
      {.endpoint = "https://collector:4318/mine",
       .env = {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://elsewhere:1/base"},
               {"OTEL_EXPORTER_OTLP_INSECURE", "true"},
               {"OTEL_EXPORTER_OTLP_HEADERS", "from=env"},
               {"OTEL_EXPORTER_OTLP_COMPRESSION", "none"},
               {"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"}},
       .headers = {{"From", "program"}},
       .compressor = "gzip",
       .protocol = Protocol::kHTTP,
       .target = "collector:4318",
       .host = "collector",
       .port = "4318",
       .path = "/mine",
       .want_headers = {{"From", "program"}},
       .gzip = true},
      {.endpoint = "collector:4317",
       .env = {{"OTEL_EXPORTER_OTLP_INSECURE", "TRUE"}},
       .headers = {{"Authorization", "Bearer t"}},
       .target = "collector:4317",
       .plain = true,
       .want_headers = {{"authorization", "Bearer t"}}},
      {.endpoint = "collector:4317",
       .insecure = false,
       .env = {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://elsewhere:4317"}},
       .target = "collector:4317"},
      {.endpoint = "collector:4317",
       .env = {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://elsewhere:4317"}},
       .target = "collector:4317",
       .plain = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint + " insecure=" + (c.insecure ? std::to_string(*c.insecure) : "absent") +
                 " env=" + ::testing::PrintToString(c.env));
    std::optional<TLSConfig> tls;
    if (c.with_tls) tls = TLSConfig{.root_certificates = "roots"};
    const auto plan =
        ExporterOptionsFromEndpoint(c.endpoint, c.insecure, c.headers, c.compressor, c.timeout, tls);
    ASSERT_EQ(plan.protocol, c.protocol);
    const MapEnv env(c.env);
    auto s = c.protocol == Protocol::kHTTP ? ResolveHTTPSettings(plan.options, env)
                                           : ResolveGRPCSettings(plan.options, env);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->target, c.target);
    EXPECT_EQ(s->host, c.host);
    EXPECT_EQ(s->port, c.port);
    EXPECT_EQ(s->url_path, c.path);
    EXPECT_EQ(s->insecure, c.plain);
    EXPECT_EQ(s->headers, c.want_headers);
    EXPECT_EQ(s->gzip, c.gzip);
    EXPECT_EQ(s->timeout, c.want_timeout);
    EXPECT_EQ(s->tls.has_value(), c.with_tls);
  }
}

TEST(ExporterSettingsTest, EndpointForLogsHidesCredentials) {
  EXPECT_EQ(RedactEndpoint("https://user:secret@collector:4318/v1/traces"),
            "https://REDACTED@collector:4318/v1/traces");
  EXPECT_EQ(RedactEndpoint("user:secret@collector:4317"), "REDACTED@collector:4317");
  EXPECT_EQ(RedactEndpoint("http://collector:4318/a@b"), "http://collector:4318/a@b");
}

// Every error text of NewTracerProvider, and what an empty endpoint does.
class NewTracerProviderTest : public ::testing::Test {
 protected:
  struct Args {
    std::string endpoint = "grpc://127.0.0.1:4317";
    std::optional<bool> insecure{};
    std::map<std::string, std::string> headers{};
    std::string trusted{}, cert{}, key{};
    Vars env{};
  };
  base::Result<std::shared_ptr<TracerProvider>> make(const Args& a) {
    return NewTracerProvider(base::Context::Background(), a.endpoint, a.insecure, a.headers, "none", 10s,
                             a.trusted, a.cert, a.key, "pixtrand", MapEnv(a.env), LinkedOTLPExporter);
  }
  // One for the whole run; its directory goes with it at exit.
  static testing::TestPKI& pki() {
    static testing::TestPKI p;
    return p;
  }
};

TEST_F(NewTracerProviderTest, NoEndpointMeansNoProviderAndOneInfoLine) {
  testing::CapturedLog log;
  auto p = make({.endpoint = "", .trusted = "/nonexistent/ca.pem", .cert = "/nonexistent/c.pem"});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, nullptr);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("level=INFO"));
  EXPECT_THAT(lines[0], HasSubstr("msg=\"no tracing endpoint configured, not setting up tracing\""));
  const base::Context scope = WithTracerProvider(base::Context::Background(), *p);
  auto [ctx, span] = TracerFromContext(scope, kServiceTracerName)->Start(scope, "x");
  EXPECT_FALSE(span->IsRecording());
  EXPECT_FALSE(span->GetSpanContext().IsValid());
}

TEST_F(NewTracerProviderTest, Errors) {
  const std::string garbage = pki().Write("garbage.pem", "not a certificate\n");
  const std::string key_only = pki().ClientKey();
  struct Case {
    std::string name;
    Args args;
    std::string want;
  };
  const Case cases[] = {
      {"missing trusted file",
       {.trusted = "/nonexistent/ca.pem"},
       "failed to read trusted certificate file at \"/nonexistent/ca.pem\": open /nonexistent/ca.pem: No "
       "such file "
       "or directory"},
      {"no certificate in the trusted file",
       {.trusted = garbage},
       "failed to parse any PEM certificates from trusted certificate file at \"" + garbage + "\""},
      {"a key is not a certificate",
       {.trusted = key_only},
       "failed to parse any PEM certificates from trusted certificate file at \"" + key_only + "\""},
      {"client key that does not belong to the certificate",
       {.cert = pki().ClientCert(), .key = pki().ServerKey()},
       "failed to load client certificate or key from \"" + pki().ClientCert() + "\" and \"" +
           pki().ServerKey() + "\": private key does not match public key"},
      {"missing client key file",
       {.cert = pki().ClientCert(), .key = "/nonexistent/k.pem"},
       "failed to load client certificate or key from \"" + pki().ClientCert() +
           "\" and \"/nonexistent/k.pem\": open /nonexistent/k.pem: No such file or directory"},
      {"certificate without key",
       {.cert = pki().ClientCert()},
       "both client certificate and client key must be set to use mTLS"},
      {"key without certificate",
       {.key = pki().ClientKey()},
       "both client certificate and client key must be set to use mTLS"},
      {"HTTP header that cannot be sent",
       {.endpoint = "http://127.0.0.1:4318", .headers = {{"X-Ok", "a\r\nInjected: 1"}}},
       "failed to create HTTP trace exporter: invalid value for header \"X-Ok\""},
      {"HTTP header name with a blank",
       {.endpoint = "https://127.0.0.1:4318", .headers = {{"Bad Name", "v"}}},
       "failed to create HTTP trace exporter: invalid header name \"Bad Name\""},
      {"HTTP endpoint without a host",
       {.endpoint = "http:///v1/traces"},
       "failed to create HTTP trace exporter: no host in endpoint \"\""},
      {"HTTP endpoint with credentials",
       {.endpoint = "https://user:pw@collector:4318"},
       "failed to create HTTP trace exporter: credentials in the endpoint are not supported, use a header "
       "instead"},
      {"HTTP path that is not a path",
       {.endpoint = "http://collector:4318/a b"},
       "failed to create HTTP trace exporter: invalid URL path \"/a b\""},
      {"gRPC endpoint without a target",
       {.endpoint = "grpc://"},
       "failed to create gRPC trace exporter: empty target address"},
      {"gRPC metadata key",
       {.headers = {{"x key", "v"}}},
       "failed to create gRPC trace exporter: invalid metadata key \"x key\""},
      {"gRPC metadata value",
       {.headers = {{"authorization", "Bearer \x01"}}},
       "failed to create gRPC trace exporter: invalid value for metadata key \"authorization\""},
      {"certificate file named by the environment",
       {.env = {{"OTEL_EXPORTER_OTLP_CERTIFICATE", "/nonexistent/env-ca.pem"}}},
       "failed to create gRPC trace exporter: failed to read OTEL_EXPORTER_OTLP_CERTIFICATE: open "
       "/nonexistent/env-ca.pem: No such file or directory"},
      {"malformed resource variable",
       {.env = {{"OTEL_RESOURCE_ATTRIBUTES", "team"}}},
       "failed to create resource for tracer: invalid OTEL_RESOURCE_ATTRIBUTES: missing = in \"team\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = make(c.args);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), c.want);
  }
}

TEST_F(NewTracerProviderTest, MissingExporterModuleIsAnExporterError) {
  // This test program has no pixtrand-otlp.so beside it.
  auto p = NewTracerProvider(base::Context::Background(), "grpc://127.0.0.1:4317", true, {}, "none", 1s, "",
                             "", "", "pixtrand", MapEnv());
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().Message(),
              ::testing::StartsWith(
                  "failed to create gRPC trace exporter: failed to load the OTLP exporter module "));
  EXPECT_THAT(p.error().Message(), HasSubstr("pixtrand-otlp.so: "));
}

TEST_F(NewTracerProviderTest, InfoLineAndResource) {
  testing::CapturedLog log;
  auto p = NewTracerProvider(
      base::Context::Background(), "http://127.0.0.1:1/v1/traces", std::nullopt, {}, "gzip", 0s, "", "", "",
      "svc", MapEnv(Vars{{"OTEL_SERVICE_NAME", "from-env"}, {"OTEL_RESOURCE_ATTRIBUTES", "team=a"}}),
      LinkedOTLPExporter);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_NE(*p, nullptr);
  EXPECT_EQ(log.Lines("msg=\"setting up HTTP trace exporter\" endpoint=http://127.0.0.1:1/v1/traces").size(),
            1u);
  const Resource& r = TracerProviderTestPeer::ResourceOf(**p);
  EXPECT_EQ(std::get<std::string>(*r.Find("service.name")), "svc");
  EXPECT_EQ(std::get<std::string>(*r.Find("team")), "a");
  EXPECT_EQ(r.schema_url, kSemConvSchemaURL);
  auto g = NewTracerProvider(base::Context::Background(), "user:pw@127.0.0.1:1", true, {}, "", 0s, "", "", "",
                             "svc", MapEnv(), LinkedOTLPExporter);
  EXPECT_FALSE(g);
  EXPECT_EQ(log.Lines("msg=\"setting up gRPC trace exporter\" endpoint=REDACTED@127.0.0.1:1").size(), 1u);
  // Nothing is sent: a short scope is enough for the unreachable port.
  auto limit = base::WithTimeout(base::Context::Background(), 100ms);
  (void)(*p)->Shutdown(limit.ctx);
  limit.cancel();
}

TEST(TLSConfigTest, TrustedFileAddsToTheSystemRoots) {
  testing::TestPKI pki;
  testing::CapturedLog log;
  const Vars system = {{"SSL_CERT_FILE", pki.OtherCACert()}};
  auto cfg = NewTLSConfig(base::Context::Background(), pki.CACert(), pki.ClientCert(), pki.ClientKey(),
                          MapEnv(system));
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ASSERT_TRUE(cfg->has_value());
  ASSERT_TRUE((*cfg)->root_certificates.has_value());
  EXPECT_EQ(ParsePEMCertificates(*(*cfg)->root_certificates).second, 2);  // the "system" CA and the file's
  EXPECT_FALSE((*cfg)->client_certificate.empty());
  EXPECT_TRUE(log.Lines().empty());

  // Without system roots: a warn line, and the file's certificate alone.
  auto alone = NewTLSConfig(base::Context::Background(), pki.CACert(), "", "",
                            MapEnv(Vars{{"SSL_CERT_FILE", "/nonexistent/bundle.pem"}}));
  ASSERT_TRUE(alone && alone->has_value());
  EXPECT_EQ(ParsePEMCertificates(*(*alone)->root_certificates).second, 1);
  const auto warn = log.Lines("failed to load system cert pool, creating new cert pool");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_THAT(warn[0], HasSubstr("level=WARN"));
  EXPECT_THAT(warn[0], HasSubstr("error=\"open /nonexistent/bundle.pem: No such file or directory\""));

  auto none = NewTLSConfig(base::Context::Background(), "", "", "", MapEnv());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(OTLPTransformTest, SpansGroupedByScopeWithParentsFlagsAndStatus) {
  auto exporter = std::make_shared<InMemoryExporter>();
  auto provider = std::make_shared<TracerProvider>(TracerProviderOptions{
      .processors = {std::make_shared<SimpleSpanProcessor>(exporter)},
      .resource = {.attributes = {{"service.name", "svc"}}, .schema_url = kSemConvSchemaURL}});
  const base::Context root = WithTracerProvider(base::Context::Background(), provider);
  SpanContext remote;
  remote.trace_id = *TraceID::FromHex("0af7651916cd43dd8448eb211c80319c");
  remote.span_id = *SpanID::FromHex("b7ad6b7169203331");
  remote.flags.value = TraceFlags::kSampled;
  remote.state = *TraceState::Parse("k=v");
  const base::Context incoming = ContextWithRemoteSpanContext(root, remote);
  {
    auto [ctx, server] = TracerFromContext(incoming, "pixtrand/pkg/api/middleware")
                             ->Start(incoming, "http-request", {.kind = SpanKind::kServer});
    server->SetAttribute({"http.response.status_code", 500});
    auto [ctx2, handler] = TracerFromContext(ctx, kAPITracerName)->Start(ctx, "HandleGetRender");
    handler->SetAttributes({{"ok", true}, {"ratio", 0.5}, {"name", "x"}});
    SetError(*handler, base::Error::New("boom"));
  }
  OTLPRequest req;
  ToOTLP(exporter->Spans(), req);
  ASSERT_EQ(req.resource_spans_size(), 1);
  const auto& rs = req.resource_spans(0);
  EXPECT_EQ(rs.schema_url(), kSemConvSchemaURL);
  ASSERT_EQ(rs.resource().attributes_size(), 1);
  EXPECT_EQ(rs.resource().attributes(0).value().string_value(), "svc");
  ASSERT_EQ(rs.scope_spans_size(), 2);
  EXPECT_EQ(rs.scope_spans(0).scope().name(), "pixtrand/pkg/api");
  const auto& handler = rs.scope_spans(0).spans(0);
  const auto& server = rs.scope_spans(1).spans(0);
  EXPECT_EQ(handler.name(), "HandleGetRender");
  EXPECT_EQ(handler.trace_id(), std::string(reinterpret_cast<const char*>(remote.trace_id.bytes.data()), 16));
  EXPECT_EQ(handler.parent_span_id(), server.span_id());
  EXPECT_EQ(handler.flags(), 0x101u);  // sampled, parent known to be local
  EXPECT_EQ(server.parent_span_id(),
            std::string(reinterpret_cast<const char*>(remote.span_id.bytes.data()), 8));
  EXPECT_EQ(server.flags(), 0x301u);  // sampled, parent remote
  EXPECT_EQ(server.trace_state(), "k=v");
  EXPECT_EQ(server.kind(), opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER);
  EXPECT_EQ(server.attributes(0).value().int_value(), 500);
  EXPECT_EQ(handler.kind(), opentelemetry::proto::trace::v1::Span::SPAN_KIND_INTERNAL);
  EXPECT_EQ(handler.status().code(), opentelemetry::proto::trace::v1::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(handler.status().message(), "boom");
  EXPECT_EQ(handler.events(0).name(), "exception");
  EXPECT_TRUE(handler.attributes(0).value().bool_value());
  EXPECT_EQ(handler.attributes(1).value().double_value(), 0.5);
  EXPECT_LE(handler.start_time_unix_nano(), handler.end_time_unix_nano());
  EXPECT_GT(handler.start_time_unix_nano(), 1'600'000'000'000'000'000u);
}

// The bytes the OTLP/HTTP exporter writes straight from the spans must be
// exactly what the protobuf messages serialise to, whatever the batch holds.
TEST(OTLPWireTest, SameBytesAsTheProtobufMessages) {
  const auto resource = std::make_shared<const Resource>(
      Resource{.attributes = {{"service.name", "svc"}, {"n", -7}}, .schema_url = kSemConvSchemaURL});
  const auto bare = std::make_shared<const Resource>(Resource{});
  auto span = [&](std::string name, std::string scope, std::shared_ptr<const Resource> r) {
    auto d = std::make_shared<SpanData>();
    d->name = std::move(name);
    d->scope = std::make_shared<const InstrumentationScope>(std::move(scope));
    d->resource = std::move(r);
    d->context.trace_id = *TraceID::FromHex("0af7651916cd43dd8448eb211c80319c");
    d->context.span_id = *SpanID::FromHex("b7ad6b7169203331");
    d->context.flags.value = TraceFlags::kSampled;
    d->start_time = SystemTime(1'700'000'000'123'456'789ns);
    d->end_time = d->start_time + 1500us;
    return d;
  };
  using Batch = std::vector<std::shared_ptr<const SpanData>>;
  auto full = span("http-request", "pixtrand/pkg/api/middleware/httpserver", resource);
  full->kind = SpanKind::kServer;
  full->parent_span_id = *SpanID::FromHex("00f067aa0ba902b7");
  full->parent_remote = true;
  full->context.state = *TraceState::Parse("k=v,congo=t61rcWkgMzE");
  full->attributes = {{"http.request.method", "GET"},
                      {"server.port", 8081},
                      {"neg", int64_t{-1}},
                      {"ok", true},
                      {"no", false},
                      {"ratio", 0.25},
                      {"zero", 0.0},
                      {"empty", ""},
                      {"", "no key"},
                      {"long", std::string(300, 'x')}};
  full->events = {{"exception", SystemTime(1'700'000'000'200'000'000ns), {{"exception.message", "boom"}}},
                  {"", SystemTime(), {}}};
  full->status = {StatusCode::kError, "boom"};
  auto ok = span("ok", "s", resource);
  ok->kind = SpanKind::kClient;
  ok->status = {StatusCode::kOk, "ignored"};
  auto error_no_message = span("", "", nullptr);
  error_no_message->kind = SpanKind::kConsumer;
  error_no_message->status = {StatusCode::kError, ""};
  error_no_message->start_time = SystemTime();
  error_no_message->end_time = SystemTime();
  auto local_parent = span("child", "s", resource);
  local_parent->parent_span_id = *SpanID::FromHex("00f067aa0ba902b7");
  local_parent->kind = SpanKind::kProducer;
  local_parent->context.flags.value = 0;
  auto other_resource = span("elsewhere", "s", bare);
  auto many = span("many", "s", resource);
  for (int i = 0; i < 128; ++i)
    many->attributes.emplace_back("k" + std::to_string(i), int64_t{1} << (i % 64));

  const std::vector<std::pair<std::string, Batch>> cases = {
      {"empty", {}},
      {"one span, every field", {full}},
      {"ok status, client", {ok}},
      {"no resource, no name, no times", {error_no_message}},
      {"sampled off, local parent", {local_parent}},
      {"scopes and resources interleaved",
       {full, ok, other_resource, local_parent, error_no_message, ok, full}},
      {"a null entry is skipped", {ok, nullptr, full}},
      {"128 attributes (multi-byte lengths)", {many, many}},
  };
  EncodedSpans reused;  // filled again after each Clear, as the batching processor does
  for (const auto& [name, batch] : cases) {
    SCOPED_TRACE(name);
    OTLPRequest req;
    ToOTLP(batch, req);
    const std::string want = req.SerializeAsString();
    EXPECT_EQ(EncodeOTLP(batch), want);
    reused.Clear();
    std::string message;
    for (const auto& s : batch) {
      if (!s) continue;
      EncodeOTLPSpan(*s, message);
      reused.Append(message, s->resource, s->scope);
    }
    EXPECT_EQ(EncodeOTLP(reused), want);
  }
  // Spans made by a provider, as the exporter gets them.
  auto exporter = std::make_shared<InMemoryExporter>();
  auto provider = std::make_shared<TracerProvider>(TracerProviderOptions{
      .processors = {std::make_shared<SimpleSpanProcessor>(exporter)}, .resource = *resource});
  const base::Context root = WithTracerProvider(base::Context::Background(), provider);
  {
    auto [ctx, server] = TracerFromContext(root, "a")->Start(root, "outer", {.kind = SpanKind::kServer});
    auto [ctx2, inner] = TracerFromContext(ctx, "b")->Start(ctx, "inner");
    inner->SetAttributes({{"ok", true}, {"name", "x"}});
    SetError(*inner, base::Error::New("boom"));
  }
  OTLPRequest req;
  ToOTLP(exporter->Spans(), req);
  EXPECT_EQ(EncodeOTLP(exporter->Spans()), req.SerializeAsString());
}

// Parses every request it gets; the first export waits until Open().
class decodingExporter final : public OTLPSpanExporter {
 public:
  base::Status ExportEncoded(const base::Context& ctx, const EncodedSpans& batch) override {
    std::unique_lock lock(mu_);
    if (!requests_.empty() && !cv_.wait(lock, ctx.StopToken(), [&] { return open_; })) {
      return base::Fail(ctx.Err());
    }
    OTLPRequest req;
    EXPECT_TRUE(req.ParseFromString(EncodeOTLP(batch)));
    requests_.push_back(std::move(req));
    cv_.notify_all();
    return base::Ok();
  }
  base::Status Shutdown(const base::Context&) override { return base::Ok(); }
  void WaitRequests(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return requests_.size() >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<OTLPRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false;
  std::vector<OTLPRequest> requests_;
};

// For an OTLP exporter, the batching processor keeps each span as the bytes
// written when it ended: the span data is let go of at once, batches and the
// queue bound count spans as before, and the requests hold every span with
// its scope, resource and parent.
TEST(OTLPBatchTest, SpansAreWrittenAsTheyEndAndJoinedIntoBatches) {
  auto exporter = std::make_shared<decodingExporter>();
  auto processor = std::make_shared<BatchSpanProcessor>(
      exporter, BatchOptions{.max_queue_size = 4, .schedule_delay = 1h, .max_export_batch_size = 3});
  auto provider = std::make_shared<TracerProvider>(TracerProviderOptions{
      .processors = {processor}, .resource = {.attributes = {{"service.name", "svc"}}}});
  const base::Context root = WithTracerProvider(base::Context::Background(), provider);
  auto end = [&](std::string_view scope, std::string name, const base::Context* parent = nullptr) {
    const base::Context& p = parent != nullptr ? *parent : root;
    auto started = TracerFromContext(p, scope)->Start(p, std::move(name));
    started.span.End();
    return started;
  };

  // The first span: its data is gone once the caller lets go, though it
  // waits in the queue (a batch is 3 spans, the delay an hour).
  std::weak_ptr<Span> first;
  {
    auto started = end("a", "one");
    first = started.span.get();
  }
  EXPECT_TRUE(first.expired());
  auto parent = end("b", "two");
  end("a", "three", &parent.ctx);  // the batch is full: exported, and the export then waits
  exporter->WaitRequests(1);
  for (int i = 4; i <= 8; ++i) end("a", std::to_string(i));  // four fit in the queue, the fifth does not
  EXPECT_EQ(processor->Dropped(), 1u);
  exporter->Open();
  ASSERT_TRUE(provider->ForceFlush(base::Context::Background()));

  const auto requests = exporter->Requests();
  ASSERT_EQ(requests.size(), 3u);
  std::vector<std::vector<std::string>> names;
  for (const auto& req : requests) {
    ASSERT_EQ(req.resource_spans_size(), 1);
    EXPECT_EQ(req.resource_spans(0).resource().attributes(0).value().string_value(), "svc");
    auto& batch = names.emplace_back();
    for (const auto& ss : req.resource_spans(0).scope_spans()) {
      for (const auto& span : ss.spans()) batch.push_back(ss.scope().name() + "/" + span.name());
    }
  }
  EXPECT_EQ(names, (std::vector<std::vector<std::string>>{
                       {"a/one", "a/three", "b/two"}, {"a/4", "a/5", "a/6"}, {"a/7"}}));
  const auto& first_batch = requests[0].resource_spans(0).scope_spans();
  const auto& two = first_batch[1].spans(0);
  const auto& three = first_batch[0].spans(1);
  EXPECT_EQ(three.parent_span_id(), two.span_id());
  EXPECT_EQ(three.trace_id(), two.trace_id());
  EXPECT_NE(first_batch[0].spans(0).trace_id(), two.trace_id());
  ASSERT_TRUE(provider->Shutdown(base::Context::Background()));
}

TEST(GzipTest, RoundTrip) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data += "span " + std::to_string(i) + "\n";
  auto zipped = Gzip(data);
  ASSERT_TRUE(zipped);
  EXPECT_LT(zipped->size(), data.size() / 3);
  EXPECT_EQ(static_cast<unsigned char>((*zipped)[0]), 0x1f);  // gzip magic
  std::string out(data.size() + 16, '\0');
  z_stream zs{};
  ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(zipped->data());
  zs.avail_in = static_cast<uInt>(zipped->size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  EXPECT_EQ(out, data);
}

// What the HTTP exporter connects to. (A name server that never answers is
// tested end to end, where the test can run one.)
TEST(HostLookupTest, AddressesNamesAndErrors) {
  struct Case {
    std::string host, port;
    std::vector<std::string> want{};  // every endpoint among these
    std::string want_error{};
  };
  const Case cases[] = {
      {.host = "127.0.0.1", .port = "4318", .want = {"127.0.0.1:4318"}},
      {.host = "::1", .port = "443", .want = {"[::1]:443"}},
      {.host = "localhost", .port = "4318", .want = {"127.0.0.1:4318", "[::1]:4318"}},
      {.host = "localhost", .port = "http", .want_error = "resolve localhost: invalid port \"http\""},
      {.host = "localhost", .port = "70000", .want_error = "resolve localhost: invalid port \"70000\""},
      {.host = "otlp.invalid", .port = "4318", .want_error = "resolve otlp.invalid: "},
  };
  HostLookup lookup;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.port);
    auto got = lookup.Resolve(base::Context::Background(), c.host, c.port);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.want_error));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    ASSERT_FALSE(got->empty());
    for (const auto& ep : *got) {
      std::ostringstream text;
      text << ep;
      EXPECT_THAT(c.want, ::testing::Contains(text.str()));
    }
  }
}

}  // namespace
}  // namespace pixtrand::traces
