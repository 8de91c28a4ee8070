// Trace export end to end: spans reach real OTLP receivers (gRPC and HTTP,
// decoded by OpenTelemetry's own generated code) with TLS, mutual TLS, gzip
// and headers; the `server` binary exports whole request trees, exports
// the spans of requests drained at SIGTERM, starts no exporter without an
// endpoint, and does not hang on an unreachable receiver.
#include <arpa/inet.h>
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/testing/eventually.h"
#include "base/text.h"
#include "fixture_server.h"
#include "otlp_receiver.h"
#include "process.h"
#include "test_pki.h"
#include "traces/env.h"
#include "traces/otlp_provider.h"
#include "traces/tracer_lookup.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace pixtrand::e2e {
namespace {

using SpanList = std::vector<ReceivedSpan>;

traces::testing::TestPKI& pki() {
  static auto* p = new traces::testing::TestPKI();
  return *p;
}

// --- the exporters against the receivers, in this process -------------------

struct ExportCase {
  std::string name;
  std::string protocol;  // grpc or http
  bool tls = false;
  bool mtls = false;
  bool gzip = false;
  std::map<std::string, std::string> headers{};
  int fail_first = 0;
  bool trust_other_ca = false;  // the receiver's certificate is not trusted
  bool refused = false;         // nothing is expected to arrive
};

// Starts a two-span trace with a provider made by NewTracerProvider for the
// receiver, shuts the provider down and returns the trace id.
std::string exportTrace(const ExportCase& c, int port, base::Status& shutdown) {
  std::string scheme = c.protocol == "grpc" ? "grpc://" : c.tls ? "https://" : "http://";
  const std::string endpoint =
      scheme + "127.0.0.1:" + std::to_string(port) + (c.protocol == "http" ? "/v1/traces" : "");
  std::optional<bool> insecure;
  if (c.protocol == "grpc" && !c.tls) insecure = true;
  const std::string trusted = c.tls ? (c.trust_other_ca ? pki().OtherCACert() : pki().CACert()) : "";
  auto provider = traces::NewTracerProvider(base::Context::Background(), endpoint, insecure, c.headers,
                                            c.gzip ? "gzip" : "none", 5s, trusted,
                                            c.mtls ? pki().ClientCert() : "", c.mtls ? pki().ClientKey() : "",
                                            "export-test", traces::MapEnv(), traces::LinkedOTLPExporter);
  EXPECT_TRUE(provider) << provider.error().Message();
  if (!provider) return "";
  const base::Context root = traces::WithTracerProvider(base::Context::Background(), *provider);
  std::string trace_id;
  {
    auto [ctx, parent] =
        traces::TracerFromContext(root, traces::kAPITracerName)->Start(root, "HandleGetRender");
    auto [ctx2, child] =
        traces::TracerFromContext(ctx, traces::kServiceTracerName)->Start(ctx, "BrowserService.Render");
    trace_id = parent->GetSpanContext().trace_id.Hex();
  }
  auto limit = base::WithTimeout(base::Context::Background(), c.refused ? 2s : 20s);
  shutdown = (*provider)->Shutdown(limit.ctx);
  limit.cancel();
  return trace_id;
}

TEST(TraceExportE2E, BothProtocolsWithTLSMutualTLSGzipHeadersAndRetries) {
  const ExportCase cases[] = {
      {.name = "grpc plain", .protocol = "grpc"},
      {.name = "http plain", .protocol = "http"},
      {.name = "grpc gzip and headers",
       .protocol = "grpc",
       .gzip = true,
       .headers = {{"X-Api-Key", "secret"}, {"x-tenant", "a"}}},
      {.name = "http gzip and headers",
       .protocol = "http",
       .gzip = true,
       .headers = {{"X-Api-Key", "secret"}, {"x-tenant", "a"}}},
      {.name = "grpc TLS with the test CA", .protocol = "grpc", .tls = true},
      {.name = "http TLS with the test CA", .protocol = "http", .tls = true},
      {.name = "grpc mutual TLS", .protocol = "grpc", .tls = true, .mtls = true},
      {.name = "http mutual TLS", .protocol = "http", .tls = true, .mtls = true},
      {.name = "grpc retries UNAVAILABLE", .protocol = "grpc", .fail_first = 2},
      {.name = "http retries 503", .protocol = "http", .fail_first = 2},
      {.name = "grpc refuses an untrusted server",
       .protocol = "grpc",
       .tls = true,
       .trust_other_ca = true,
       .refused = true},
      {.name = "http refuses an untrusted server",
       .protocol = "http",
       .tls = true,
       .trust_other_ca = true,
       .refused = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OTLPReceiver::Options opts{.fail_first = c.fail_first};
    if (c.tls) {
      opts.tls_cert = pki().ServerCert();
      opts.tls_key = pki().ServerKey();
    }
    if (c.mtls) opts.client_ca = pki().CACert();
    OTLPReceiver receiver(c.protocol, opts);
    ASSERT_NE(receiver.port(), 0);
    base::Status shutdown;
    const std::string trace_id = exportTrace(c, receiver.port(), shutdown);
    if (c.refused) {
      EXPECT_FALSE(shutdown.has_value());
      std::this_thread::sleep_for(200ms);
      EXPECT_TRUE(receiver.Spans().empty()) << receiver.Output();
      continue;
    }
    EXPECT_TRUE(shutdown.has_value()) << shutdown.error().Message();
    ASSERT_TRUE(receiver.WaitFor([&](const SpanList& s) { return SpansOfTrace(s, trace_id).size() == 2; }))
        << receiver.Output();
    auto spans = SpansOfTrace(receiver.Spans(), trace_id);
    const auto& parent = spans.at("HandleGetRender");
    const auto& child = spans.at("BrowserService.Render");
    EXPECT_EQ(parent.parent_span_id, "");
    EXPECT_EQ(child.parent_span_id, parent.span_id);
    EXPECT_EQ(parent.scope, "pixtrand/pkg/api");
    EXPECT_EQ(child.scope, "pixtrand/pkg/service");
    EXPECT_EQ(child.service_name, "export-test");
    for (const auto& [name, value] : c.headers) {
      const auto* got = child.headers.if_contains(base::ToLower(name));
      ASSERT_NE(got, nullptr) << name;
      // gRPC metadata values arrive as they were sent; HTTP headers too.
      EXPECT_EQ(boost::json::serialize(*got), boost::json::serialize(boost::json::value(value)));
    }
    if (c.protocol == "http") {
      EXPECT_EQ(child.content_encoding, c.gzip ? "gzip" : "");
    } else {
      EXPECT_EQ(child.gzip_inflations > 0, c.gzip);
    }
    EXPECT_EQ(child.client_certificate, c.mtls ? "client" : "");
  }
}

TEST(TraceExportE2E, MutualTLSWithoutAClientCertificateIsRefused) {
  for (const std::string protocol : {"grpc", "http"}) {
    SCOPED_TRACE(protocol);
    OTLPReceiver receiver(
        protocol,
        {.tls_cert = pki().ServerCert(), .tls_key = pki().ServerKey(), .client_ca = pki().CACert()});
    ASSERT_NE(receiver.port(), 0);
    base::Status shutdown;
    exportTrace({.name = protocol, .protocol = protocol, .tls = true, .refused = true}, receiver.port(),
                shutdown);
    EXPECT_FALSE(shutdown.has_value());
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(receiver.Spans().empty()) << receiver.Output();
  }
}

// --- the server binary ---------------------------------------------------------

// env without the test's own tracing settings, which must not point the
// server elsewhere.
std::map<std::string, std::optional<std::string>> withoutTracingEnv(
    std::map<std::string, std::optional<std::string>> env) {
  for (const char* v : {"TRACING_ENDPOINT", "OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_TRACES_SAMPLER"})
    env.emplace(v, std::nullopt);
  return env;
}

// The server process, telling the trace of a reply.
struct Server : ServerProcess {
  Server(std::vector<std::string> extra, std::map<std::string, std::optional<std::string>> env = {})
      : ServerProcess(std::move(extra), withoutTracingEnv(std::move(env))) {}
  // The trace id of the reply's traceparent header ("" when none).
  std::string Get(const std::string& path) { return traceIDOf(Request("GET", path)); }
  static std::string traceIDOf(const std::string& reply) {
    const auto at = reply.find("traceparent: 00-");
    return at == std::string::npos ? "" : reply.substr(at + 16, 32);
  }
  std::vector<std::string> ThreadNames() {
    std::vector<std::string> names;
    const std::string dir = "/proc/" + std::to_string(proc->pid()) + "/task";
    if (DIR* d = ::opendir(dir.c_str())) {
      while (auto* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(dir + "/" + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
      }
      ::closedir(d);
    }
    return names;
  }
};

TEST(TracingServerE2E, WholeRequestTreeReachesBothReceivers) {
  for (const std::string protocol : {"grpc", "http"}) {
    SCOPED_TRACE(protocol);
    OTLPReceiver receiver(protocol);
    ASSERT_NE(receiver.port(), 0);
    const std::string endpoint =
        (protocol == "grpc" ? "grpc://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(receiver.port());
    Server s({"--tracing.endpoint=" + endpoint, "--tracing.service-name=render-farm"},
             {{"TRACING_INSECURE", "true"}, {"OTEL_BSP_SCHEDULE_DELAY", "100"}});
    ASSERT_TRUE(s.Started()) << s.proc->Output();
    EXPECT_THAT(s.proc->Output(),
                HasSubstr("msg=\"setting up " + std::string(protocol == "grpc" ? "gRPC" : "HTTP") +
                          " trace exporter\" endpoint=" + endpoint));
    const std::string trace_id = s.Get("/metrics");
    ASSERT_EQ(trace_id.size(), 32u);
    ASSERT_TRUE(receiver.WaitFor([&](const SpanList& all) {
      return SpansOfTrace(all, trace_id).count("ExpositionHandler") == 1;
    })) << receiver.Output();
    auto spans = SpansOfTrace(receiver.Spans(), trace_id);
    // The server span and the chain of wrappers below it, down to the handler.
    const std::vector<std::string> chain = {"http-request", "Recovery", "RequestMetrics",
                                            "ExpositionHandler"};
    for (size_t i = 0; i < chain.size(); ++i) {
      ASSERT_EQ(spans.count(chain[i]), 1u) << chain[i];
      const auto& span = spans.at(chain[i]);
      EXPECT_EQ(span.service_name, "render-farm");
      EXPECT_EQ(span.parent_span_id, i == 0 ? "" : spans.at(chain[i - 1]).span_id) << chain[i];
    }
    EXPECT_EQ(spans.at("http-request").kind, "SPAN_KIND_SERVER");
    EXPECT_EQ(spans.at("http-request").attributes.at("url.path").at("stringValue"), "/metrics");
    // The request's log line names the same trace.
    EXPECT_THAT(s.proc->Output(), HasSubstr("uri=/metrics status=200"));
    EXPECT_THAT(s.proc->Output(), HasSubstr("trace_id=" + trace_id));
    EXPECT_THAT(s.ThreadNames(), ::testing::Contains("span-exporter"));
    s.proc->Signal(SIGTERM);
    EXPECT_EQ(s.proc->Wait(10s), 0) << s.proc->Output();
  }
}

TEST(TracingServerE2E, NoEndpointMeansOneInfoLineAndNoExporter) {
  Server s({"--tracing.trusted-certificate=/nonexistent/ca.pem"});
  ASSERT_TRUE(s.Started()) << s.proc->Output();
  EXPECT_EQ(s.Get("/healthz"), "");  // no traceparent: no propagator, no span
  const std::string out = s.proc->Output();
  const std::string line = "msg=\"no tracing endpoint configured, not setting up tracing\"";
  ASSERT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(out.find(line), out.rfind(line));
  EXPECT_EQ(out.find("trace_id="), std::string::npos);
  for (const auto& name : s.ThreadNames()) {
    EXPECT_NE(name, "span-exporter");
    EXPECT_EQ(name.find("grpc"), std::string::npos) << name;
  }
  s.proc->Signal(SIGTERM);
  EXPECT_EQ(s.proc->Wait(10s), 0) << s.proc->Output();
}

// Requests answered just before the signal are exported although the
// batching delay has not passed. (A request still arriving at the signal has
// had nothing run and is closed unanswered, so it leaves no span.)
TEST(TracingServerE2E, SpansOfRequestsAtSigtermReachTheReceiver) {
  for (const std::string protocol : {"grpc", "http"}) {
    SCOPED_TRACE(protocol);
    OTLPReceiver receiver(protocol);
    ASSERT_NE(receiver.port(), 0);
    Server s({"--tracing.endpoint=" + std::string(protocol == "grpc" ? "grpc://" : "http://") +
                  "127.0.0.1:" + std::to_string(receiver.port()),
              "--tracing.insecure"},
             {{"OTEL_BSP_SCHEDULE_DELAY", "600000"}});
    ASSERT_TRUE(s.Started()) << s.proc->Output();
    std::vector<std::string> traces;
    for (int i = 0; i < 10; ++i) traces.push_back(s.Get("/healthz"));
    s.proc->Signal(SIGTERM);
    EXPECT_EQ(s.proc->Wait(10s), 0) << s.proc->Output();
    auto all = receiver.Spans();
    for (const auto& id : traces) {
      EXPECT_EQ(SpansOfTrace(all, id).count("http-request"), 1u) << id << "\n" << receiver.Output();
    }
  }
}

// A render still running at SIGTERM is drained: its scope ends, it is
// answered ("Request timed out") before the server exits, and the spans of
// the whole request, the render's included, reach the receiver.
TEST(TracingServerE2E, RenderInFlightAtSigtermIsDrainedAndExported) {
  fixtures::FixtureServer pages;
  OTLPReceiver receiver("grpc");
  ASSERT_NE(receiver.port(), 0);
  Server s({"--tracing.endpoint=grpc://127.0.0.1:" + std::to_string(receiver.port()), "--tracing.insecure",
            "--server.auth-token=drain-token", "--browser.path=" + TestBrowserPath()},
           {{"OTEL_BSP_SCHEDULE_DELAY", "600000"}});
  ASSERT_TRUE(s.Started()) << s.proc->Output();
  RawConn conn(static_cast<uint16_t>(s.port), 60s);
  ASSERT_TRUE(conn.Send("GET /render?encoding=png&url=" + pages.URL("/delay?ms=60000") +
                        " HTTP/1.1\r\nHost: x\r\nX-Auth-Token: drain-token\r\n\r\n"));
  // The browser asks for the page, which never comes.
  ASSERT_TRUE(base::testing::Eventually(
      [&] {
        for (const auto& r : pages.Requests()) {
          if (r.path == "/delay") return true;
        }
        return false;
      },
      60s))
      << s.proc->Output();
  s.proc->Signal(SIGTERM);
  const auto reply = conn.Read();
  ASSERT_TRUE(reply) << s.proc->Output();
  EXPECT_EQ(reply->result_int(), 408);
  EXPECT_EQ(reply->body(), "Request timed out\n");
  const std::string traceparent = api::testing::HeaderOf(*reply, "traceparent");
  const std::string trace_id = traceparent.size() > 35 ? traceparent.substr(3, 32) : "";
  ASSERT_EQ(trace_id.size(), 32u);
  EXPECT_EQ(s.proc->Wait(20s), 0) << s.proc->Output();
  const auto spans = SpansOfTrace(receiver.Spans(), trace_id);
  const std::vector<std::pair<std::string, std::string>> tree = {
      {"RequestMetrics", "Recovery"},
      {"InFlightMetrics", "RequestMetrics"},
      {"HandleGetRender", "InFlightMetrics"},
      {"BrowserService.Render", "HandleGetRender"},
  };
  for (const auto& [name, parent] : tree) {
    ASSERT_EQ(spans.count(name), 1u) << name << "\n" << receiver.Output();
    ASSERT_EQ(spans.count(parent), 1u) << parent;
    EXPECT_EQ(spans.at(name).parent_span_id, spans.at(parent).span_id) << name;
  }
  EXPECT_EQ(spans.count("Navigate"), 1u);
  for (const std::string name : {"RequireAuthToken", "TrustedURL", "processBasedLimiter.Limit"}) {
    ASSERT_EQ(spans.count(name), 1u) << name;
    EXPECT_EQ(spans.at(name).parent_span_id, spans.at("RequestMetrics").span_id) << name;
  }
}

TEST(TracingServerE2E, UnreachableReceiverDoesNotHoldTheExit) {
  const int closed = FreePort();
  Server s({"--tracing.endpoint=grpc://127.0.0.1:" + std::to_string(closed), "--tracing.insecure"});
  ASSERT_TRUE(s.Started()) << s.proc->Output();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s.Get("/healthz").size(), 32u);
  const auto start = std::chrono::steady_clock::now();
  s.proc->Signal(SIGTERM);
  EXPECT_EQ(s.proc->Wait(20s), 0) << s.proc->Output();
  // The trace provider's own limit (3 s) plus the process's exit; well
  // below the 5 s given to open requests on top of it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_THAT(s.proc->Output(), HasSubstr("failed to shut down the trace provider"));
}

TEST(TracingServerE2E, InvalidTracingSettingsStopTheStart) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"--tracing.endpoint=ftp://x"}, "unknown protocol scheme in tracing endpoint: ftp"},
      {{"--tracing.endpoint=grpc://x:4317", "--tracing.client-certificate=c.pem"},
       "err=\"failed to set up tracer: both client certificate and client key must be set to use mTLS\""},
  };
  for (const auto& c : cases) {
    Server s(c.args);
    EXPECT_EQ(s.proc->Wait(10s), 1);
    EXPECT_THAT(s.proc->Output(), HasSubstr("error running command"));
    EXPECT_THAT(s.proc->Output(), HasSubstr(c.want));
  }
}

}  // namespace
}  // namespace pixtrand::e2e
