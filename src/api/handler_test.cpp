/*
 * Sends in-memory requests through the complete handler that NewHandler assembles and checks what
 * comes back. One test compares status, body, matched pattern and redirect target for a table of
 * requests, one follows a few requests into the counters and the metrics page, and one varies the
 * registry and metrics passed at construction. The render requests here are all refused by the
 * access checks, so none of them reaches a browser.
 */
#include "api/handler.h"

#include <gtest/gtest.h>

#include "api/endpoints/health.h"
#include "api/http/recorder.h"
#include "api/http/status.h"
#include "api/http/testing/served.h"
#include "api/middleware/test_support.h"
#include "api/test_service.h"
#include "metrics/catalogue.h"
#include "metrics/registry.h"

namespace pixtrand::api {
namespace {

using testing::Serve;

// The service's route table as NewHandler builds it.
TEST(NewHandler, RouteTable) {
  auto handler = testing::TestService().NewHandler();
  ASSERT_TRUE(handler) << handler.error().Message();
  struct Case {
    std::string_view method, target;
    int status;
    // Compared exactly, so an empty string demands an empty value: no matched route for pattern,
    // no redirect for location.
    std::string_view body, pattern, location;
  };
  // Matching works on the decoded path: %74 is "t", so /heal%74hz reaches /healthz. Unclean paths
  // are redirected with their query kept, and the "&" is escaped as "&amp;" in the HTML body but
  // left as it is in Location. HEAD is served by the GET route, and its body is still expected
  // here, except on a redirect.
  const Case cases[] = {
      {"GET", "/", 200, kGreeting, "GET /", ""},
      {"GET", "/nowhere", 200, kGreeting, "GET /", ""},
      {"GET", "/render/", 200, kGreeting, "GET /", ""},
      {"GET", "/healthz", 200, "OK", "GET /healthz", ""},
      {"GET", "/healthz?probe=1", 200, "OK", "GET /healthz", ""},
      {"GET", "/heal%74hz", 200, "OK", "GET /healthz", ""},
      {"HEAD", "/healthz", 200, "OK", "GET /healthz", ""},
      {"HEAD", "/x", 200, kGreeting, "GET /", ""},
      {"POST", "/render", 405, "Method Not Allowed\n", "", ""},
      // The render route is behind the token check.
      {"GET", "/render?url=http://x/", 401, "Missing X-Auth-Token header\n", "GET /render", ""},
      // So is the CSV route; only the exact path is that route.
      {"GET", "/render/csv?url=http://x/", 401, "Missing X-Auth-Token header\n", "GET /render/csv", ""},
      {"POST", "/render/csv", 405, "Method Not Allowed\n", "", ""},
      {"GET", "/render/csv/x", 200, kGreeting, "GET /", ""},
      {"DELETE", "/healthz", 405, "Method Not Allowed\n", "", ""},
      {"GET", "/a/../healthz", 301, "<a href=\"/healthz\">Moved Permanently</a>.\n\n", "GET /healthz",
       "/healthz"},
      {"GET", "//healthz", 301, "<a href=\"/healthz\">Moved Permanently</a>.\n\n", "GET /healthz",
       "/healthz"},
      {"HEAD", "/./healthz", 301, "", "GET /healthz", "/healthz"},
      {"GET", "/docs/./x?a=1&b=%20", 301, "<a href=\"/docs/x?a=1&amp;b=%20\">Moved Permanently</a>.\n\n",
       "GET /", "/docs/x?a=1&b=%20"},
      {"POST", "//render", 301, "", "", "/render"},
      {"GET", "http://example.com/healthz", 200, "OK", "GET /healthz", ""},
      // A stray "%" in the query does not stand in the way of the route.
      {"GET", "/healthz?a=%zz&b=100%", 200, "OK", "GET /healthz", ""},
      {"OPTIONS", "*", 405, "Method Not Allowed\n", "", ""},
  };
  for (const auto& c : cases) {
    const auto got = Serve(*handler, c.method, c.target);
    const std::string what = std::string(c.method) + " " + std::string(c.target);
    EXPECT_EQ(got.w.Code(), c.status) << what;
    EXPECT_EQ(got.w.body, c.body) << what;
    EXPECT_EQ(got.pattern, c.pattern) << what;
    EXPECT_EQ(got.w.Get("Location"), c.location) << what;
    // HEAD appears in Allow although the table registers only GET patterns, because a GET pattern
    // answers HEAD as well.
    if (c.status == 405) {
      EXPECT_EQ(got.w.Get("Allow"), "GET, HEAD") << what;
      EXPECT_EQ(got.w.Get("Content-Type"), "text/plain; charset=utf-8") << what;
      EXPECT_EQ(got.w.Get("X-Content-Type-Options"), "nosniff") << what;
    }
  }
}

// The wrappers and endpoints count into the metrics NewHandler is given, and
// "GET /metrics" shows that set; another process-wide set is not touched.
TEST(NewHandler, CountsIntoTheMetricsItIsGiven) {
  const testing::TestService service;
  const auto& m = service.metrics;
  // A configured token lets one request below pass the token check and reach the URL check behind
  // it.
  auto handler = service.NewHandler({.AuthTokens = {"t"}});
  ASSERT_TRUE(handler) << handler.error().Message();
  // Other tests in the process may already have raised this counter, so its value is noted now and
  // compared at the end instead of being expected to be 0.
  const double global_attempts =
      metrics::Program()
          .http_authenticated_request_attempts_total.WithLabelValues({"missing-header"})
          .Value();

  EXPECT_EQ(Serve(*handler, "GET", "/healthz").w.Code(), 200);
  EXPECT_EQ(Serve(*handler, "GET", "/render?url=http://x/").w.Code(), 401);
  {
    // The token is valid, so the 403 comes from the URL check refusing the file scheme. That check
    // sits outside the limiter and the endpoint, so neither runs.
    Request r("GET", "/render/csv?url=file:///etc/passwd");
    r.Header().set("X-Auth-Token", "t");
    ResponseRecorder w;
    (*handler)(w, r);
    EXPECT_EQ(w.Code(), 403);
  }
  using middleware::testing::ObservedCount;
  // The path label is the matched route pattern, not the request target, so the query of
  // /render?url=... does not show up in it.
  EXPECT_EQ(ObservedCount(m->http_request_duration,
                          {{"method", "GET"}, {"path", "GET /healthz"}, {"status_code", "200"}}),
            1u);
  EXPECT_EQ(ObservedCount(m->http_request_duration,
                          {{"method", "GET"}, {"path", "GET /render"}, {"status_code", "401"}}),
            1u);
  // Three requests give one count each: /healthz has no token check and adds nothing, the bare
  // /render is the missing header, and the CSV request counts as a valid token and then as an
  // invalid protocol.
  EXPECT_EQ(m->http_authenticated_request_attempts_total.WithLabelValues({"missing-header"}).Value(), 1);
  EXPECT_EQ(m->http_authenticated_request_attempts_total.WithLabelValues({"valid-token"}).Value(), 1);
  EXPECT_EQ(m->http_trusted_url_requests_total.WithLabelValues({"invalid-protocol"}).Value(), 1);
  EXPECT_EQ(metrics::Program()
                .http_authenticated_request_attempts_total.WithLabelValues({"missing-header"})
                .Value(),
            global_attempts);

  // Gathered last so that the page includes the requests above. It is sent without a token, as
  // this route is not behind the token check.
  const auto exposed = Serve(*handler, "GET", "/metrics");
  ASSERT_EQ(exposed.w.Code(), 200);
  EXPECT_NE(exposed.w.body.find(R"(http_authenticated_request_attempts_total{result="missing-header"} 1)"),
            std::string::npos)
      << exposed.w.body;
  EXPECT_NE(exposed.w.body.find(R"(http_trusted_url_requests_total{result="invalid-protocol"} 1)"),
            std::string::npos);
}

// The registry must expose the metrics the handler counts into.
TEST(NewHandler, RefusesARegistryWithoutItsMetrics) {
  const testing::TestService service;
  const auto& m = service.metrics;
  struct Case {
    std::string name;
    std::shared_ptr<metrics::Registry> registry;
    std::shared_ptr<metrics::ProgramMetrics> metrics;
    std::string error;  // empty: built
  };
  // "another set" has metrics of the same names but different objects. It is refused because
  // NewHandler compares the address of the registered metric, not its name. The null cases get
  // their own message, since those pointers are tested before either is dereferenced.
  const Case cases[] = {
      {"its own metrics", metrics::NewRegistry(m), m, ""},
      {"another set", metrics::NewRegistry(metrics::NewProgramMetrics()), m,
       "the metrics registry does not hold the handler's metrics"},
      {"an empty registry", std::make_shared<metrics::Registry>(), m,
       "the metrics registry does not hold the handler's metrics"},
      {"no metrics", metrics::NewRegistry(m), nullptr, "no metrics registry or metrics given"},
      {"no registry", nullptr, m, "no metrics registry or metrics given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called directly rather than through the service's helper, so that registry and metrics can
    // be mismatched. No limiter is passed, so NewHandler makes one from processes and rateLimit.
    auto h = NewHandler(c.registry, c.metrics, service.processes, service.versions, service.browser,
                        config::ServerConfig{}, service.rateLimit);
    if (c.error.empty()) {
      EXPECT_TRUE(h) << h.error().Message();
    } else {
      // Must stop the test here, because a handler that was built has no error to read on the next
      // line.
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace pixtrand::api
