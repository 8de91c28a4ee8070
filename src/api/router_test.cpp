/*
 * Checks routing and the types around it in memory, with no server or socket. serve builds a
 * request, runs a handler on a recorder and returns the reply with the matched pattern, and the
 * table tests compare these row by row. One table runs against the service's own handler, another
 * against a small router without a root pattern, where a 404 can occur. The remaining tests call
 * the router, CleanPath, Error and Request directly.
 */
#include "api/router.h"

#include <gtest/gtest.h>

#include "api/endpoints.h"
#include "api/error_reply.h"
#include "api/handler.h"
#include "api/recorder.h"
#include "api/status.h"

namespace pixtrand::api {
namespace {

namespace http = boost::beast::http;

std::string headerOf(const ResponseRecorder& w, std::string_view name) {
  auto it = w.header.find(name);
  // A missing field reads as "", so an empty expectation in the tables also means that the header
  // was not sent.
  return it == w.header.end() ? std::string() : std::string(it->value());
}

// The pattern is copied out because the request it was stored on ends with serve.
struct Served {
  ResponseRecorder w;
  std::string pattern;
};

Served serve(const Handler& h, std::string_view method, std::string_view target) {
  Request r(method, target);
  // Catches a mistyped target in a table, which would otherwise show up only as a puzzling status.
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
  // A HEAD row can expect a body because the recorder keeps what the handler wrote; dropping it is
  // the server's part. Redirects differ, as Redirect itself writes a body for GET only. "/render/"
  // ends at the greeting because "/render" is an exact route, not a subtree.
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
    // Names the row in a failure message, as the checks share the same source lines.
    const std::string what = std::string(c.method) + " " + std::string(c.target);
    EXPECT_EQ(got.w.Code(), c.status) << what;
    EXPECT_EQ(got.w.body, c.body) << what;
    EXPECT_EQ(got.pattern, c.pattern) << what;
    EXPECT_EQ(headerOf(got.w, "Location"), c.location) << what;
    if (c.status == 405) {
      // One value fits all 405 rows: the paths match GET patterns only, each GET adds HEAD, and
      // repeats from "GET /" are merged.
      EXPECT_EQ(headerOf(got.w, "Allow"), "GET, HEAD") << what;
      EXPECT_EQ(headerOf(got.w, "Content-Type"), "text/plain; charset=utf-8") << what;
      EXPECT_EQ(headerOf(got.w, "X-Content-Type-Options"), "nosniff") << what;
    }
  }
}

TEST(Router, PatternsMethodsAndSubtrees) {
  Router router;
  // Each handler writes its own name, so the reply body shows which route ran. The name is
  // captured by value because the handler outlives this call.
  auto named = [](std::string name) { return [name](ResponseWriter& w, Request&) { (void)w.Write(name); }; };
  ASSERT_TRUE(router.Handle("GET /static/", named("static")));
  ASSERT_TRUE(router.Handle("GET /static/app.js", named("app")));
  // With HEAD and GET both registered, a HEAD request must reach its own handler and not fall back
  // to the GET one.
  ASSERT_TRUE(router.Handle("HEAD /only", named("head-only")));
  ASSERT_TRUE(router.Handle("GET /only", named("get-only")));
  ASSERT_TRUE(router.Handle("/any", named("any")));
  ASSERT_TRUE(router.Handle("POST /any", named("post-any")));
  // Registration has to be finished here, since the handler sees the router only as const.
  Handler h = RouterHandler(std::make_shared<Router>(std::move(router)));

  struct Case {
    std::string_view method, target;
    int status;
    std::string_view body, allow, location;
  };
  // PUT "/only" expects HEAD once, although it comes both from its own route and from GET.
  // "/static%2Fapp.js" is a single segment, so it is neither "/static/app.js" nor below
  // "/static/".
  const Case cases[] = {
      {"GET", "/static/app.js", 200, "app", "", ""},
      {"GET", "/static/img/x.png", 200, "static", "", ""},
      {"GET", "/static", 301, "<a href=\"/static/\">Moved Permanently</a>.\n\n", "", "/static/"},
      {"GET", "/static?v=2", 301, "<a href=\"/static/?v=2\">Moved Permanently</a>.\n\n", "", "/static/?v=2"},
      {"HEAD", "/only", 200, "head-only", "", ""},
      {"GET", "/only", 200, "get-only", "", ""},
      {"PUT", "/only", 405, "Method Not Allowed\n", "GET, HEAD", ""},
      {"PUT", "/any", 200, "any", "", ""},
      {"POST", "/any", 200, "post-any", "", ""},
      {"GET", "/elsewhere", 404, "404 page not found\n", "", ""},
      {"GET", "/static%2Fapp.js", 404, "404 page not found\n", "", ""},
  };
  for (const auto& c : cases) {
    const auto got = serve(h, c.method, c.target);
    const std::string what = std::string(c.method) + " " + std::string(c.target);
    EXPECT_EQ(got.w.Code(), c.status) << what;
    EXPECT_EQ(got.w.body, c.body) << what;
    EXPECT_EQ(headerOf(got.w, "Allow"), c.allow) << what;
    EXPECT_EQ(headerOf(got.w, "Location"), c.location) << what;
  }
}

TEST(Router, RejectsBadAndDuplicatePatterns) {
  Router router;
  auto h = [](ResponseWriter&, Request&) {};
  ASSERT_TRUE(router.Handle("GET /render", h));
  const auto dup = router.Handle("GET /render", h);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "pattern \"GET /render\" conflicts with pattern \"GET /render\"");
  // The same path under another method is a separate route, not a duplicate.
  EXPECT_TRUE(router.Handle("POST /render", h));
  // The first three lack a path with a leading slash, the next two are not canonical, "G(T" holds
  // a character that no method token may have, and the last has a blank in its path.
  for (std::string_view bad :
       {"", "render", "GET render", "GET /a//b", "GET /a/../b", "G(T /x", "GET /a b"}) {
    EXPECT_FALSE(router.Handle(bad, h)) << bad;
  }
  EXPECT_FALSE(router.Handle("GET /x", nullptr));
}

TEST(CleanPath, Table) {
  // A trailing slash survives only if the input ends in one, ".." at the root is dropped, and
  // "..." is an ordinary name.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"abc", "/abc"},
      {"/abc/", "/abc/"},
      {"//abc", "/abc"},
      {"/a//b///c", "/a/b/c"},
      {"/./a/./b/.", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/../../b", "/b"},
      {"/..", "/"},
      {"/../..//", "/"},
      {"/a/.../b", "/a/.../b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(ErrorReply, PlainTextConventions) {
  ResponseRecorder w;
  // These fields describe a reply that the error replaces: the length must go and the type must
  // change, while an unrelated field stays.
  w.Header().set(http::field::content_length, "1234");
  w.Header().set(http::field::content_type, "image/png");
  w.Header().set("X-Kept", "yes");
  Error(w, "missing 'url' query parameter", 400);
  EXPECT_EQ(w.status, 400);
  // Error ends the message with a newline.
  EXPECT_EQ(w.body, "missing 'url' query parameter\n");
  EXPECT_EQ(headerOf(w, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(headerOf(w, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.header.count(http::field::content_length), 0u);
  EXPECT_EQ(headerOf(w, "X-Kept"), "yes");
}

TEST(Request, ParsesTargetAndQuery) {
  Request r("GET", "/render/csv?url=http%3A%2F%2Fx%2F%3Fa%3Db&width=+12&width=13&landscape");
  ASSERT_TRUE(r.Valid());
  EXPECT_EQ(r.Path(), "/render/csv");
  EXPECT_EQ(r.RawQuery(), "url=http%3A%2F%2Fx%2F%3Fa%3Db&width=+12&width=13&landscape");
  auto q = r.Query();
  ASSERT_NE(q.find("url"), q.end());
  EXPECT_EQ((*q.find("url")).value, "http://x/?a=b");
  EXPECT_EQ((*q.find("width")).value, " 12");  // the first value, '+' read as a blank
  EXPECT_EQ(q.count("width"), 2u);
  // A key without "=" is told apart from one with an empty value.
  EXPECT_FALSE((*q.find("landscape")).has_value);

  // Raw characters that clients send unescaped are accepted.
  Request raw("GET", "/a|b?q={x}");
  ASSERT_TRUE(raw.Valid());
  EXPECT_EQ(raw.Path(), "/a|b");
  EXPECT_EQ((*raw.Query().find("q")).value, "{x}");
  EXPECT_EQ(raw.Target(), "/a|b?q={x}");

  // Handlers read the query leniently: a "%" that starts no escape is a
  // percent sign; well-formed escapes beside it still decode.
  Request stray("GET", "/render?url=http://a/b%zz%41&pct=100%&x=%4");
  ASSERT_TRUE(stray.Valid());
  EXPECT_EQ(stray.Path(), "/render");
  // "%zz" stays as it is, while "%41" right after it becomes "A".
  EXPECT_EQ((*stray.Query().find("url")).value, "http://a/b%zzA");
  EXPECT_EQ((*stray.Query().find("pct")).value, "100%");
  // One hex digit is too short for an escape, so the text is kept.
  EXPECT_EQ((*stray.Query().find("x")).value, "%4");
  EXPECT_EQ(stray.Target(), "/render?url=http://a/b%zz%41&pct=100%&x=%4");

  // The leniency covers the query only; a stray "%" in the path makes the request invalid, with or
  // without a query.
  EXPECT_FALSE(Request("GET", "/bad%zz").Valid());
  EXPECT_FALSE(Request("GET", "/bad%zz?q=1").Valid());
  EXPECT_FALSE(Request("GET", "relative").Valid());
  // The target "*" is accepted with OPTIONS and refused with GET.
  EXPECT_TRUE(Request("OPTIONS", "*").Valid());
  EXPECT_FALSE(Request("GET", "*").Valid());
}

TEST(Router, AnswersARefusedRequestWithItsStatus) {
  Router router;
  bool routed = false;
  // The pattern would match the request below, so the flag staying false shows that the refusal
  // came before routing.
  ASSERT_TRUE(router.Handle("GET /", [&routed](ResponseWriter&, Request&) { routed = true; }));
  for (int status : {400, 431, 503, 505}) {
    Request r("GET", "/");
    r.Refuse(status);
    ResponseRecorder w;
    router.ServeHTTP(w, r);
    EXPECT_EQ(w.Code(), status);
    EXPECT_EQ(w.body, std::string(StatusText(status)) + "\n");
    // The pattern is set only after a match, so a refused request has none.
    EXPECT_EQ(r.Pattern(), "");
  }
  EXPECT_FALSE(routed);
}

}  // namespace
}  // namespace pixtrand::api
