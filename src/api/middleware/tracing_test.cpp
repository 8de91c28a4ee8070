// The tracing wrappers: trace context in and out, the server span and the
// span tree of a request.
#include "api/middleware/tracing.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <regex>
#include <stdexcept>
#include <thread>

#include "api/http/error_reply.h"
#include "api/http/recorder.h"
#include "api/middleware/chain_test_support.h"
#include "api/middleware/recovery.h"
#include "api/middleware/redact.h"
#include "api/middleware/request_logger.h"
#include "api/middleware/request_metrics.h"
#include "api/middleware/status_writers.h"
#include "api/middleware/test_support.h"
#include "api/server/router.h"
#include "metrics/catalogue.h"
#include "traces/context.h"

namespace pixtrand::api::middleware::testing {
namespace {

// The request brings a sampled traceparent, yet without a TracingOn the process has neither a
// provider nor a working propagator. Extract then yields no context, serverSpan calls the next
// handler directly and Inject writes nothing, so both reply headers stay empty and the trace-aware
// logger of LogCapture has no id to append.
TEST(Tracing, WithoutAProviderNothingIsAddedOrLogged) {
  LogCapture log;
  Handler h = chain(routes({{"GET /healthz", writes(200, "OK")}}));
  ResponseRecorder w;
  Request r("GET", "/healthz");
  r.Header().set("traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
  h(w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Get("traceparent"), "");
  EXPECT_EQ(w.Get("tracestate"), "");
  EXPECT_EQ(log.Text().find("trace_id"), std::string::npos) << log.Text();
}

// A render route as NewHandler will build it, with a stand-in endpoint that
// makes its own span with the API tracer.
Handler renderStandIn() {
  // The span made here is not put back into the request, which is why the log call is given
  // started.ctx by hand. It has no End call: it ends when started leaves scope, and is exported
  // then.
  return InFlightMetrics(metrics::NewProgramMetrics(), [](ResponseWriter& w, Request& r) {
    auto started =
        traces::TracerFromContext(r.Context(), traces::kAPITracerName)->Start(r.Context(), "HandleGetRender");
    base::log::Default().Info(started.ctx, "inside the endpoint");
    (void)w.Write("png");
  });
}

// One exporter serves both requests, and Span() returns null once a name occurs twice. The lookups
// by name and the count of five therefore have to stay before the second request, which exports
// another http-request, Recovery and RequestMetrics.
TEST(Tracing, ContinuesTheCallersTraceAndBuildsTheSpanTree) {
  TracingOn tracing;
  LogCapture log;
  Handler h = chain(routes({{"GET /render", renderStandIn()},
                            {"GET /metrics", TracingFor("ExpositionHandler", writes(200, "m"))}}));
  const std::string trace = "0af7651916cd43dd8448eb211c80319c";
  const std::string parent = "b7ad6b7169203331";

  ResponseRecorder w;
  // Scope() puts the provider into the request's context, where TracerFromContext looks for it;
  // serverSpan takes the process-wide one instead. The query carries a secret so that the
  // attribute scan below would find it if the query string got into the span.
  Request r("GET", "/render?url=x&renderKey=topsecret", tracing.Scope());
  // Header names match without regard to case, so the capital T must not keep the carrier from
  // finding the field.
  r.Header().set("Traceparent", "00-" + trace + "-" + parent + "-01");
  r.Header().set("tracestate", "vendor=v1");
  r.Header().set("Host", "pixtrand.local:8081");
  r.Header().set("User-Agent", "probe/1.0");
  h(w, r);
  ASSERT_EQ(w.status, 200);

  const auto server = tracing.Span("http-request");
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->kind, traces::SpanKind::kServer);
  EXPECT_EQ(server->context.trace_id.Hex(), trace);
  EXPECT_EQ(server->parent_span_id.Hex(), parent);
  EXPECT_TRUE(server->parent_remote);

  // The reply names the same trace and the server span, and keeps tracestate.
  EXPECT_EQ(w.Get("traceparent"), "00-" + trace + "-" + server->context.span_id.Hex() + "-01");
  // Rules out a span that reuses the caller's id, which the comparison above would accept because
  // it takes the id from the same span.
  EXPECT_NE(server->context.span_id.Hex(), parent);
  EXPECT_EQ(w.Get("tracestate"), "vendor=v1");

  // Semantic-convention attributes, and never the query string.
  EXPECT_EQ(Attr(*server, "http.request.method"), "GET");
  EXPECT_EQ(Attr(*server, "url.scheme"), "http");
  EXPECT_EQ(Attr(*server, "url.path"), "/render");
  EXPECT_EQ(Attr(*server, "server.address"), "pixtrand.local");
  EXPECT_EQ(Attr(*server, "server.port"), "8081");
  EXPECT_EQ(Attr(*server, "user_agent.original"), "probe/1.0");
  EXPECT_EQ(Attr(*server, "network.protocol.version"), "1.1");
  EXPECT_EQ(Attr(*server, "http.response.status_code"), "200");
  // Looks at every string attribute rather than url.path alone, so an attribute added later is
  // covered too.
  for (const auto& kv : server->attributes) {
    if (const auto* s = std::get_if<std::string>(&kv.value)) {
      EXPECT_EQ(s->find("topsecret"), std::string::npos) << kv.key;
      EXPECT_EQ(s->find("url=x"), std::string::npos) << kv.key;
    }
  }

  // http-request -> Recovery -> RequestMetrics -> InFlightMetrics -> HandleGetRender.
  const char* const tree[][2] = {{"Recovery", "http-request"},
                                 {"RequestMetrics", "Recovery"},
                                 {"InFlightMetrics", "RequestMetrics"},
                                 {"HandleGetRender", "InFlightMetrics"}};
  // Comparing span ids proves the nesting, and the trace id shows that no wrapper began a trace of
  // its own. ASSERT leaves the test on a missing span before it is dereferenced.
  for (const auto& [child, parent_name] : tree) {
    const auto c = tracing.Span(child);
    const auto p = tracing.Span(parent_name);
    ASSERT_NE(c, nullptr) << child;
    ASSERT_NE(p, nullptr) << parent_name;
    EXPECT_EQ(c->context.trace_id.Hex(), trace) << child;
    EXPECT_EQ(c->parent_span_id, p->context.span_id) << child << " under " << parent_name;
    EXPECT_EQ(c->ScopeName(),
              child == std::string("HandleGetRender") ? "pixtrand/pkg/api" : "pixtrand/pkg/api/middleware")
        << child;
  }
  EXPECT_EQ(tracing.Span("Recovery")->status.code, traces::StatusCode::kOk);
  // The four children in the table plus http-request make five; a sixth would mean that a wrapper
  // opened an extra span.
  EXPECT_EQ(tracing.Spans().size(), 5u);

  // The request line carries the trace id, last; so do lines logged inside.
  const auto done = log.Lines("request complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].ends_with(" trace_id=" + trace)) << done[0];
  const auto inside = log.Lines("inside the endpoint");
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_TRUE(inside[0].ends_with(" trace_id=" + trace)) << inside[0];

  // The metrics route: its span sits under RequestMetrics of a new trace.
  ResponseRecorder w2;
  Request r2("GET", "/metrics", tracing.Scope());
  h(w2, r2);
  std::shared_ptr<const traces::SpanData> exposition, metrics_span;
  // Both requests have exported a RequestMetrics span by now, so Span() would return null for that
  // name. The loop picks the one whose trace differs from the caller's.
  for (const auto& s : tracing.Spans()) {
    if (s->name == "ExpositionHandler") exposition = s;
    if (s->name == "RequestMetrics" && s->context.trace_id.Hex() != trace) metrics_span = s;
  }
  ASSERT_NE(exposition, nullptr);
  ASSERT_NE(metrics_span, nullptr);
  EXPECT_EQ(exposition->parent_span_id, metrics_span->context.span_id);
  // Without a traceparent the request starts a trace of its own.
  EXPECT_NE(w2.Get("traceparent").find(exposition->context.trace_id.Hex()), std::string::npos);
}

// The handler throws before writing, and the 500 comes from Recovery, which runs inside
// serverSpan. The server span's error status follows from the recorded reply status, 500 being at
// or above kStatusInternalServerError, and not from the exception itself.
TEST(Tracing, PanicsAndServerErrorsMarkTheSpans) {
  TracingOn tracing;
  LogCapture log;
  Handler h =
      chain(routes({{"GET /boom", [](ResponseWriter&, Request&) { throw std::logic_error("bad state"); }}}));
  ResponseRecorder w;
  Request r("GET", "/boom", tracing.Scope());
  h(w, r);
  EXPECT_EQ(w.status, 500);
  const auto recovery = tracing.Span("Recovery");
  ASSERT_NE(recovery, nullptr);
  EXPECT_EQ(recovery->status, (traces::Status{traces::StatusCode::kError, "panic in HTTP handler"}));
  const auto server = tracing.Span("http-request");
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(Attr(*server, "http.response.status_code"), "500");
  EXPECT_EQ(server->status.code, traces::StatusCode::kError);
  const auto panics = log.Lines("Request panicked");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_TRUE(panics[0].ends_with(" trace_id=" + server->context.trace_id.Hex())) << panics[0];
}

TEST(Tracing, MalformedTraceparentStartsANewTrace) {
  TracingOn tracing;
  Handler h = Tracing(writes(200, "OK"));
  ResponseRecorder w;
  Request r("GET", "/", tracing.Scope());
  // W3C Trace Context declares a trace id of only zeros invalid, which voids the whole header,
  // including the well-formed parent id after it.
  r.Header().set("traceparent", "00-00000000000000000000000000000000-b7ad6b7169203331-01");
  h(w, r);
  const auto server = tracing.Span("http-request");
  ASSERT_NE(server, nullptr);
  EXPECT_FALSE(server->parent_span_id.IsValid());
  EXPECT_TRUE(server->context.trace_id.IsValid());
  EXPECT_EQ(w.Get("traceparent"),
            "00-" + server->context.trace_id.Hex() + "-" + server->context.span_id.Hex() + "-01");
}

TEST(ServerSpanAttributes, AddressesAndMethods) {
  boost::beast::http::request_header<> hdr;
  hdr.method_string("PURGE");
  hdr.target("/p/a%20b?secret=1");
  hdr.version(10);
  hdr.set(boost::beast::http::field::host, "[::1]:8443");
  hdr.set("X-Forwarded-For", " 203.0.113.7 , 10.0.0.1");
  Request req(std::move(hdr), base::Context(), "[::1]:40000", "[::1]:8443", true);
  ASSERT_TRUE(req.Valid());
  traces::SpanData span;
  span.attributes = ServerSpanAttributes(req);
  EXPECT_EQ(Attr(span, "http.request.method"), "_OTHER");
  EXPECT_EQ(Attr(span, "http.request.method_original"), "PURGE");
  EXPECT_EQ(Attr(span, "url.scheme"), "https");
  EXPECT_EQ(Attr(span, "url.path"), "/p/a b");
  EXPECT_EQ(Attr(span, "server.address"), "::1");
  EXPECT_EQ(Attr(span, "server.port"), "8443");
  EXPECT_EQ(Attr(span, "network.peer.address"), "::1");
  EXPECT_EQ(Attr(span, "network.peer.port"), "40000");
  EXPECT_EQ(Attr(span, "client.address"), "203.0.113.7");
  EXPECT_EQ(Attr(span, "network.protocol.version"), "1.0");
  EXPECT_EQ(Attr(span, "user_agent.original"), "");
  EXPECT_EQ(Attr(span, "url.query"), "");

  // No Host header: the server's own address; default port by scheme.
  Request plain("GET", "/");
  traces::SpanData s2;
  plain.Header().set(boost::beast::http::field::host, "example.com");
  s2.attributes = ServerSpanAttributes(plain);
  EXPECT_EQ(Attr(s2, "server.address"), "example.com");
  EXPECT_EQ(Attr(s2, "server.port"), "80");
  // Host headers of every shape; a port past 65535 is no port, and the
  // server's own address (none here) is used instead.
  const struct {
    // An empty address or port means that the attribute must be absent. The underscore, the user
    // part, the brackets and the ports 8x and -1 send a value past the quick split to the URL
    // parser. Ports are read as decimal numbers, so 0443 becomes 443, and a bare colon counts as
    // no port, giving 80.
    std::string host, address, port;
  } kHosts[] = {
      {"example.com:99999", "", ""},
      {"EXAMPLE.com:8080", "EXAMPLE.com", "8080"},
      {"example.com:", "example.com", "80"},
      {"192.0.2.1:0443", "192.0.2.1", "443"},
      {"a_b.example:81", "a_b.example", "81"},
      {"user@example.com:81", "", ""},
      {"example.com:8x", "", ""},
      {"example.com:-1", "", ""},
      {"[2001:db8::1]", "2001:db8::1", "80"},
  };
  for (const auto& c : kHosts) {
    Request req("GET", "/");
    req.Header().set(boost::beast::http::field::host, c.host);
    traces::SpanData s4;
    s4.attributes = ServerSpanAttributes(req);
    EXPECT_EQ(Attr(s4, "server.address"), c.address) << c.host;
    // A refused Host must not leave a port behind: the scheme's default is added only beside an
    // address taken from Host.
    EXPECT_EQ(Attr(s4, "server.port"), c.port) << c.host;
  }

  // The connection's addresses in other shapes than "ip:port": whatever the
  // general parser makes of them, and nothing for what it refuses.
  const struct {
    std::string remote, address, port;
  } kRemotes[] = {
      {"192.0.2.1:443", "192.0.2.1", "443"},
      {"192.0.2.1", "192.0.2.1", ""},
      {"host.example:99999", "", ""},  // not the port 34463
      {"host.example:8080", "host.example", "8080"},
      {"[::1]", "::1", ""},
      {"::1:80", "", ""},
      {"", "", ""},
  };
  for (const auto& c : kRemotes) {
    boost::beast::http::request_header<> h;
    h.target("/");
    Request from(std::move(h), base::Context(), c.remote);
    traces::SpanData s3;
    s3.attributes = ServerSpanAttributes(from);
    EXPECT_EQ(Attr(s3, "network.peer.address"), c.address) << c.remote;
    EXPECT_EQ(Attr(s3, "network.peer.port"), c.port) << c.remote;
  }
}

}  // namespace
}  // namespace pixtrand::api::middleware::testing
