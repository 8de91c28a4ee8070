// Trace export end to end: spans reach real OTLP receivers (gRPC and HTTP,
// decoded by OpenTelemetry's own generated code) with TLS, mutual TLS, gzip
// and headers; the `server` binary exports whole request trees (a render's
// included), exports the spans of requests drained at SIGTERM, starts no
// exporter without an endpoint, and exits promptly and cleanly when the
// receiver cannot be reached, does not answer, or its name does not
// resolve.
#include <arpa/inet.h>
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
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

// One for the whole run; its directory goes with it at exit.
traces::testing::TestPKI& pki() {
  static traces::testing::TestPKI p;
  return p;
}

// --- the exporters against the receivers, in this process -------------------

struct ExportCase {
  std::string name;
  std::string protocol;  // grpc or http
  std::string host = "127.0.0.1";
  bool tls = false;
  bool mtls = false;
  bool gzip = false;
  std::map<std::string, std::string> headers{};
  int fail_first = 0;
  bool trust_other_ca = false;  // the receiver's certificate is not trusted
  bool tls_from_env = false;    // CA and client pair from the standard variables only
  bool refused = false;         // nothing is expected to arrive
};

// Starts a two-span trace with a provider made by NewTracerProvider for the
// receiver, shuts the provider down and returns the trace id.
std::string exportTrace(const ExportCase& c, int port, base::Status& shutdown) {
  std::string scheme = c.protocol == "grpc" ? "grpc://" : c.tls ? "https://" : "http://";
  const std::string endpoint =
      scheme + c.host + ":" + std::to_string(port) + (c.protocol == "http" ? "/v1/traces" : "");
  std::optional<bool> insecure;
  if (c.protocol == "grpc" && !c.tls) insecure = true;
  const bool own_tls = c.tls && !c.tls_from_env;
  const std::string trusted = own_tls ? (c.trust_other_ca ? pki().OtherCACert() : pki().CACert()) : "";
  const bool own_pair = c.mtls && !c.tls_from_env;
  std::map<std::string, std::string, std::less<>> vars;
  if (c.tls_from_env) {
    vars = {{"OTEL_EXPORTER_OTLP_CERTIFICATE", pki().CACert()},
            {"OTEL_EXPORTER_OTLP_CLIENT_CERTIFICATE", pki().ClientCert()},
            {"OTEL_EXPORTER_OTLP_CLIENT_KEY", pki().ClientKey()}};
  }
  auto provider = traces::NewTracerProvider(
      base::Context::Background(), endpoint, insecure, c.headers, c.gzip ? "gzip" : "none", 5s, trusted,
      own_pair ? pki().ClientCert() : "", own_pair ? pki().ClientKey() : "", "export-test",
      traces::MapEnv(vars), traces::LinkedOTLPExporter);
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
      {.name = "grpc by host name", .protocol = "grpc", .host = "localhost"},
      {.name = "http by host name", .protocol = "http", .host = "localhost"},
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
      {.name = "grpc mutual TLS from the standard variables",
       .protocol = "grpc",
       .tls = true,
       .mtls = true,
       .tls_from_env = true},
      {.name = "http mutual TLS from the standard variables",
       .protocol = "http",
       .tls = true,
       .mtls = true,
       .tls_from_env = true},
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

// A successful render with tracing on reaches each receiver whole, in one
// trace: the server span, the request-wide wrappers, the route's wrappers,
// the handler, the render with each of its labelled actions, and one span
// per request the browser made (the page and each of its sub-resources, the
// missing one too), all under the configured service name; and every one of
// those browser requests carried the render's trace to the page's server.
TEST(TracingServerE2E, WholeRenderReachesBothReceivers) {
  fixtures::FixtureServer pages;
  const std::vector<std::string> page_requests = {"/resources.html",  "/asset?type=css",
                                                  "/asset?type=js",   "/image.svg?color=0000dc",
                                                  "/status?code=404", "/asset?type=json"};
  const std::vector<std::string> actions = {
      "trackProcess",    "network.Enable", "fetch.Enable",    "SetPageScaleFactor", "EmulateViewport",
      "setHeaders",      "setCookies",     "Navigate",        "WaitReady(body)",    "scrollForElements",
      "waitForDuration", "waitForReady",   "printer.prepare", "printer.action"};
  for (const std::string protocol : {"grpc", "http"}) {
    SCOPED_TRACE(protocol);
    pages.ClearRequests();
    OTLPReceiver receiver(protocol);
    ASSERT_NE(receiver.port(), 0);
    Server s({"--tracing.endpoint=" + protocol + "://127.0.0.1:" + std::to_string(receiver.port()),
              "--tracing.insecure", "--tracing.service-name=render-farm", "--server.auth-token=render-token",
              "--browser.path=" + TestBrowserPath(), "--browser.flag=disable-component-update",
              "--browser.time-between-scrolls=10ms", "--browser.readiness.prior-wait=0s",
              "--browser.readiness.iteration-interval=100ms"},
             {{"OTEL_BSP_SCHEDULE_DELAY", "100"}, {"AUTH_TOKEN", std::nullopt}});
    ASSERT_TRUE(s.Started()) << s.proc->Output();
    RawConn conn(static_cast<uint16_t>(s.port), 120s);
    const auto reply = conn.Get("/render?encoding=png&url=" + QueryEscape(pages.URL("/resources.html")),
                                {{"X-Auth-Token", "render-token"}});
    ASSERT_TRUE(reply) << s.proc->Output();
    ASSERT_EQ(reply->result_int(), 200) << reply->body() << s.proc->Output();
    const std::string traceparent = api::testing::HeaderOf(*reply, "traceparent");
    const std::string trace_id = traceparent.size() > 35 ? traceparent.substr(3, 32) : "";
    ASSERT_EQ(trace_id.size(), 32u);

    // The server span ends last.
    ASSERT_TRUE(receiver.WaitFor([&](const SpanList& all) {
      return SpansOfTrace(all, trace_id).count("http-request") == 1;
    })) << receiver.Output();
    SpanList trace;
    for (const auto& span : receiver.Spans()) {
      if (span.trace_id == trace_id) trace.push_back(span);
    }
    const auto byName = SpansOfTrace(trace, trace_id);
    auto idOf = [&](const std::string& name) {
      return byName.count(name) == 1 ? byName.at(name).span_id : "(no span " + name + ")";
    };
    for (const auto& span : trace) {
      EXPECT_EQ(span.service_name, "render-farm") << span.name;
    }
    EXPECT_EQ(byName.at("http-request").parent_span_id, "");
    EXPECT_EQ(byName.at("http-request").kind, "SPAN_KIND_SERVER");
    std::vector<std::pair<std::string, std::string>> tree = {
        {"Recovery", "http-request"},
        {"RequestMetrics", "Recovery"},
        {"RequireAuthToken", "RequestMetrics"},
        {"TrustedURL", "RequestMetrics"},
        {"processBasedLimiter.Limit", "RequestMetrics"},
        {"InFlightMetrics", "RequestMetrics"},
        {"HandleGetRender", "InFlightMetrics"},
        {"BrowserService.Render", "HandleGetRender"},
    };
    for (const auto& action : actions) tree.emplace_back(action, "BrowserService.Render");
    for (const auto& [name, parent] : tree) {
      ASSERT_EQ(byName.count(name), 1u) << name << "\n" << receiver.Output();
      EXPECT_EQ(byName.at(name).parent_span_id, idOf(parent)) << name;
    }
    // One span per request of the browser, child of the render's span.
    for (const auto& target : page_requests) {
      const std::string url = pages.URL(target);
      int found = 0;
      for (const auto& span : trace) {
        const auto* u = span.attributes.if_contains("url");
        if (span.name != "Browser HTTP request" || u == nullptr || !u->is_object()) continue;
        if (u->as_object().if_contains("stringValue") == nullptr) continue;
        if (u->as_object().at("stringValue").as_string() != url) continue;
        ++found;
        EXPECT_EQ(span.parent_span_id, idOf("BrowserService.Render")) << url;
      }
      EXPECT_EQ(found, 1) << url;
    }
    // The page's server saw the render's trace on each of them.
    for (const auto& seen : pages.Requests()) {
      const auto it = seen.headers.find("traceparent");
      ASSERT_NE(it, seen.headers.end()) << seen.target;
      EXPECT_EQ(it->second.substr(3, 32), trace_id) << seen.target;
    }
    s.proc->Signal(SIGTERM);
    EXPECT_EQ(s.proc->Wait(20s), 0) << s.proc->Output();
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

// A receiver that takes TCP connections (the kernel's backlog accepts
// them) and never answers: exports wait for a reply that never comes.
class SilentReceiver {
 public:
  SilentReceiver() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no listening socket";
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentReceiver() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// SIGTERM with spans queued for a receiver that cannot take them: the
// server exits with status 0 once the trace provider's time limit (3 s) has
// run out, having stopped its exporter (no thread of it left to outlive the
// process's teardown).
void expectPromptCleanExit(const std::string& endpoint) {
  Server s({"--tracing.endpoint=" + endpoint, "--tracing.insecure"});
  ASSERT_TRUE(s.Started()) << s.proc->Output();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s.Get("/healthz").size(), 32u);
  const auto start = std::chrono::steady_clock::now();
  s.proc->Signal(SIGTERM);
  EXPECT_EQ(s.proc->Wait(20s), 0) << s.proc->Output();
  // The trace provider's own limit plus the process's exit; well below the
  // 5 s given to open requests on top of it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_THAT(s.proc->Output(), HasSubstr("failed to shut down the trace provider"));
  EXPECT_THAT(s.proc->Output(), ::testing::Not(HasSubstr("the span exporter did not stop")));
}

TEST(TracingServerE2E, UnreachableReceiverDoesNotHoldTheExit) {
  const int closed = FreePort();
  SilentReceiver silent;
  ASSERT_NE(silent.port(), 0);
  const std::pair<std::string, std::string> cases[] = {
      {"grpc, nothing listens", "grpc://127.0.0.1:" + std::to_string(closed)},
      {"grpc, a receiver that never answers", "grpc://127.0.0.1:" + std::to_string(silent.port())},
      {"http, nothing listens", "http://127.0.0.1:" + std::to_string(closed)},
      {"http, a receiver that never answers", "http://127.0.0.1:" + std::to_string(silent.port())},
  };
  for (const auto& [name, endpoint] : cases) {
    SCOPED_TRACE(name);
    expectPromptCleanExit(endpoint);
  }
}

// The same with a receiver whose name never resolves: the name server takes
// the query and never answers (the resolver would wait 30 s). Needs its own
// name server, so the test runs itself again in new user, mount and network
// namespaces, where it answers port 53 of the loopback and points
// /etc/resolv.conf there; skipped where such namespaces cannot be made.
constexpr char kInNamespaces[] = "PIXTRAND_TEST_IN_NAMESPACES";

// Inside the namespaces: the loopback up, a name server that never answers,
// the resolver configuration pointing at it. The sockets are returned.
std::vector<int> silentNameServer(const std::string& resolv_conf) {
  std::vector<int> fds;
  const int ctl = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  EXPECT_EQ(::ioctl(ctl, SIOCGIFFLAGS, &ifr), 0);
  ifr.ifr_flags |= IFF_UP;
  EXPECT_EQ(::ioctl(ctl, SIOCSIFFLAGS, &ifr), 0) << std::strerror(errno);
  ::close(ctl);
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    if (type == SOCK_STREAM) ::listen(fd, 16);
    fds.push_back(fd);
  }
  std::ofstream(resolv_conf) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
  EXPECT_EQ(::mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  return fds;
}

TEST(TracingServerE2E, ReceiverNameThatNeverResolvesDoesNotHoldTheExit) {
  if (std::getenv(kInNamespaces) == nullptr) {
    const std::string unshare = "/usr/bin/unshare";
    if (::access(unshare.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << unshare;
    std::array<char, 4096> self{};
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    ASSERT_GT(n, 0);
    Process child({unshare, "--user", "--map-root-user", "--mount", "--net", std::string(self.data(), n),
                   "--gtest_filter=TracingServerE2E.ReceiverNameThatNeverResolvesDoesNotHoldTheExit"},
                  {{kInNamespaces, "1"}});
    const auto status = child.Wait(120s);
    if (status == 1 && child.Output().starts_with("unshare: ")) GTEST_SKIP() << child.Output();
    EXPECT_EQ(status, 0) << child.Output();
    EXPECT_THAT(child.Output(), HasSubstr("[  PASSED  ] 1 test"));
    return;
  }
  TempDir dir;
  const auto fds = silentNameServer(dir.path() + "/resolv.conf");
  for (const std::string endpoint :
       {"grpc://otlp.never-resolves.test:4317", "http://otlp.never-resolves.test:4318"}) {
    SCOPED_TRACE(endpoint);
    expectPromptCleanExit(endpoint);
  }
  for (int fd : fds) ::close(fd);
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
