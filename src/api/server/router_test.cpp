/*
 * Checks routing, pattern registration, path cleaning and refused requests against in-memory
 * replies. The routing cases go through the Handler made by RouterHandler, whereas the refusal
 * test calls ServeHTTP directly to inspect the request afterwards. Tables hold the inputs and
 * expected results, and each test builds its own router.
 */
#include "api/server/router.h"

#include <gtest/gtest.h>

#include "api/http/error_reply.h"
#include "api/http/recorder.h"
#include "api/http/status.h"
#include "api/http/testing/served.h"

namespace pixtrand::api {
namespace {

using testing::Serve;

TEST(Router, PatternsMethodsAndSubtrees) {
  Router router;
  // The inner lambda copies name, because the handler outlives this call's parameter.
  auto named = [](std::string name) { return [name](ResponseWriter& w, Request&) { (void)w.Write(name); }; };
  ASSERT_TRUE(router.Handle("GET /static/", named("static")));
  ASSERT_TRUE(router.Handle("GET /static/app.js", named("app")));
  ASSERT_TRUE(router.Handle("HEAD /only", named("head-only")));
  ASSERT_TRUE(router.Handle("GET /only", named("get-only")));
  ASSERT_TRUE(router.Handle("/any", named("any")));
  ASSERT_TRUE(router.Handle("POST /any", named("post-any")));
  Handler h = RouterHandler(std::make_shared<Router>(std::move(router)));

  struct Case {
    std::string_view method, target;
    int status;
    std::string_view body, allow, location;
  };
  // The bodies tell which route ran: "head-only" shows that a HEAD pattern beats the GET fallback,
  // and PUT "/any" reaches the pattern without a method. "/static%2Fapp.js" keeps its escaped
  // slash in the key, so it is not below "/static/" and gets 404.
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
    const auto got = Serve(h, c.method, c.target);
    const std::string what = std::string(c.method) + " " + std::string(c.target);
    EXPECT_EQ(got.w.Code(), c.status) << what;
    EXPECT_EQ(got.w.body, c.body) << what;
    EXPECT_EQ(got.w.Get("Allow"), c.allow) << what;
    EXPECT_EQ(got.w.Get("Location"), c.location) << what;
  }
}

TEST(Router, RejectsBadAndDuplicatePatterns) {
  Router router;
  auto h = [](ResponseWriter&, Request&) {};
  ASSERT_TRUE(router.Handle("GET /render", h));
  const auto dup = router.Handle("GET /render", h);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "pattern \"GET /render\" conflicts with pattern \"GET /render\"");
  // The same path under another method is no conflict.
  EXPECT_TRUE(router.Handle("POST /render", h));
  // The first three have no path starting with '/', the next two are not clean, '(' is no token
  // character, and the last keeps a blank in its path.
  for (std::string_view bad :
       {"", "render", "GET render", "GET /a//b", "GET /a/../b", "G(T /x", "GET /a b"}) {
    EXPECT_FALSE(router.Handle(bad, h)) << bad;
  }
  EXPECT_FALSE(router.Handle("GET /x", nullptr));
}

TEST(CleanPath, Table) {
  // For "/a/../../b" the output goes from "/a/" back to "/", the second ".." changes nothing, and
  // "b" gives "/b". Three dots are an ordinary name.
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

TEST(Router, AnswersARefusedRequestWithItsStatus) {
  Router router;
  bool routed = false;
  // "GET /" would match this request, so routed stays false only if the refusal is answered before
  // routing.
  ASSERT_TRUE(router.Handle("GET /", [&routed](ResponseWriter&, Request&) { routed = true; }));
  for (int status : {400, 431, 503, 505}) {
    Request r("GET", "/");
    r.Refuse(status);
    ResponseRecorder w;
    router.ServeHTTP(w, r);
    EXPECT_EQ(w.Code(), status);
    EXPECT_EQ(w.body, std::string(StatusText(status)) + "\n");
    // The pattern stays empty because ServeHTTP returns before it looks up a route.
    EXPECT_EQ(r.Pattern(), "");
  }
  EXPECT_FALSE(routed);
}
}  // namespace
}  // namespace pixtrand::api
