// The wrappers as the service runs them: NewHandler's chain behind the real
// HTTP server on 127.0.0.1, talked to over TCP.
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <thread>

#include "api/middleware/recovery.h"
#include "api/middleware/request_logger.h"
#include "api/middleware/request_metrics.h"
#include "api/middleware/test_support.h"
#include "api/middleware/tracing.h"
#include "api/server/router.h"
#include "api/server/server.h"
#include "api/test_service.h"
#include "api/testing/running_server.h"
#include "metrics/catalogue.h"
#include "metrics/registry.h"

namespace pixtrand::api::middleware {
namespace {

using testing::LogCapture;
using testing::TracingOn;

using api::testing::HeaderOf;
using api::testing::RawConn;
using api::testing::RunningServer;

std::string get(const api::testing::Reply& res, std::string_view name) { return HeaderOf(res, name); }

// Both requests go over the one RawConn, so the second reply shows that the exception closed
// neither the connection nor the server. No TracingOn exists here, so the Tracing wrapper only
// passes the requests through.
TEST(ServedChain, AFailingRequestLeavesTheConnectionAndServerUp) {
  LogCapture log;
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(
      router->Handle("GET /boom", [](ResponseWriter&, Request&) { throw std::runtime_error("kaput"); }));
  ASSERT_TRUE(router->Handle("GET /ok", [](ResponseWriter& w, Request&) { (void)w.Write("fine"); }));
  const auto m = metrics::NewProgramMetrics();
  // Recovery has to enclose the logger, the metrics and the router, as it can only catch what is
  // thrown inside the handler it wraps.
  RunningServer s(Tracing(Recovery(m, RequestLogger(RequestMetrics(m, RouterHandler(router))))));
  ASSERT_NE(s.port, 0);

  RawConn c(s.port);
  auto res = c.Get("/boom");
  // ASSERT ends the test when no reply came, before res is dereferenced.
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 500);
  EXPECT_EQ(res->body(), "Internal Server Error\n");
  EXPECT_EQ(get(*res, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(m->http_recovered_requests_total.Value(), 1);
  // The same connection serves the next request.
  res = c.Get("/ok");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200);
  EXPECT_EQ(res->body(), "fine");
  // The exception must be logged once, as a recovered request, and not a second time as a panic
  // that got through to the server.
  EXPECT_EQ(log.Lines("Request panicked").size(), 1u) << log.Text();
  EXPECT_EQ(log.Lines("panic serving HTTP request").size(), 0u) << log.Text();
}

TEST(ServedChain, TraceContextRoundTripThroughTheServer) {
  TracingOn tracing;
  LogCapture log;
  auto handler = api::testing::TestService().NewHandler();
  ASSERT_TRUE(handler) << handler.error().Message();
  // Requests need the provider in their context for the tracer lookups of the inner wrappers; the
  // server span alone would manage with the process-wide provider.
  RunningServer s(*handler, {}, tracing.Scope());
  ASSERT_NE(s.port, 0);

  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
  const std::string parent = "00f067aa0ba902b7";
  RawConn c(s.port);
  auto res = c.Get("/healthz?renderKey=topsecret", {{"traceparent", "00-" + trace + "-" + parent + "-01"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->result_int(), 200);
  const std::regex tp("00-([0-9a-f]{32})-([0-9a-f]{16})-01");
  std::smatch m;
  const std::string got = get(*res, "traceparent");
  ASSERT_TRUE(std::regex_match(got, m, tp)) << got;
  // The reply keeps the caller's trace id but names a new span, which the check against the
  // exported server span then identifies.
  EXPECT_EQ(m[1], trace);
  EXPECT_NE(m[2], parent);
  const auto server = tracing.Span("http-request");
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->context.span_id.Hex(), m[2]);
  EXPECT_EQ(testing::Attr(*server, "network.peer.address"), "127.0.0.1");
  EXPECT_EQ(testing::Attr(*server, "server.address"), "127.0.0.1");
  EXPECT_EQ(testing::Attr(*server, "url.path"), "/healthz");

  const auto done = log.Lines("request complete");
  ASSERT_EQ(done.size(), 1u) << log.Text();
  // The value of renderKey is replaced in the logged uri while its name stays, so the line still
  // shows that a key was sent. The later search for the secret covers the whole log, not just this
  // line.
  EXPECT_NE(done[0].find(R"(mux_pattern="GET /healthz" uri="/healthz?renderKey=REDACTED" status=200)"),
            std::string::npos)
      << done[0];
  EXPECT_TRUE(done[0].ends_with(" trace_id=" + trace)) << done[0];
  EXPECT_EQ(log.Text().find("topsecret"), std::string::npos);

  // The metrics route runs under its own span below RequestMetrics.
  res = c.Get("/metrics");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->result_int(), 200);
  EXPECT_EQ(get(*res, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(res->body().find("# TYPE http_request_duration histogram"), std::string::npos);
  std::shared_ptr<const traces::SpanData> exposition;
  // Two requests have been traced by now, so the span is picked by a name that only the metrics
  // route uses. Its scope name then shows that it was started with the middleware tracer.
  for (const auto& span : tracing.Spans()) {
    if (span->name == kMetricsSpanName) exposition = span;
  }
  ASSERT_NE(exposition, nullptr);
  EXPECT_EQ(exposition->ScopeName(), "pixtrand/pkg/api/middleware");
}

}  // namespace
}  // namespace pixtrand::api::middleware
