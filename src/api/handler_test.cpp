#include "api/handler.h"

#include <gtest/gtest.h>

#include "api/endpoints/health.h"
#include "api/http/recorder.h"
#include "api/http/status.h"

namespace pixtrand::api {
namespace {

namespace http = boost::beast::http;

std::string headerOf(const ResponseRecorder& w, std::string_view name) {
  auto it = w.header.find(name);
  return it == w.header.end() ? std::string() : std::string(it->value());
}

struct Served {
  ResponseRecorder w;
  std::string pattern;
};

Served serve(const Handler& h, std::string_view method, std::string_view target) {
  Request r(method, target);
  EXPECT_TRUE(r.Valid()) << target;
  Served out;
  h(out.w, r);
  out.pattern = r.Pattern();
  return out;
}

// The service's route table as NewHandler builds it.
TEST(NewHandler, RouteTable) {
  auto handler = NewHandler(config::ServerConfig{}, config::RateLimitConfig{});
  ASSERT_TRUE(handler) << handler.error().Message();
  struct Case {
    std::string_view method, target;
    int status;
    std::string_view body, pattern, location;
  };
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
    const auto got = serve(*handler, c.method, c.target);
    const std::string what = std::string(c.method) + " " + std::string(c.target);
    EXPECT_EQ(got.w.Code(), c.status) << what;
    EXPECT_EQ(got.w.body, c.body) << what;
    EXPECT_EQ(got.pattern, c.pattern) << what;
    EXPECT_EQ(headerOf(got.w, "Location"), c.location) << what;
    if (c.status == 405) {
      EXPECT_EQ(headerOf(got.w, "Allow"), "GET, HEAD") << what;
      EXPECT_EQ(headerOf(got.w, "Content-Type"), "text/plain; charset=utf-8") << what;
      EXPECT_EQ(headerOf(got.w, "X-Content-Type-Options"), "nosniff") << what;
    }
  }
}
}  // namespace
}  // namespace pixtrand::api
