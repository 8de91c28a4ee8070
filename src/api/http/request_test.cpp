#include "api/http/request.h"

#include <gtest/gtest.h>

#include <string>

#include "api/http/error_reply.h"
#include "api/http/recorder.h"
#include "api/http/status.h"

namespace pixtrand::api {
namespace {

namespace http = boost::beast::http;

TEST(ErrorReply, PlainTextConventions) {
  ResponseRecorder w;
  w.Header().set(http::field::content_length, "1234");
  w.Header().set(http::field::content_type, "image/png");
  w.Header().set("X-Kept", "yes");
  Error(w, "missing 'url' query parameter", 400);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "missing 'url' query parameter\n");
  EXPECT_EQ(w.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.header.count(http::field::content_length), 0u);
  EXPECT_EQ(w.Get("X-Kept"), "yes");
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
  EXPECT_EQ((*stray.Query().find("url")).value, "http://a/b%zzA");
  EXPECT_EQ((*stray.Query().find("pct")).value, "100%");
  EXPECT_EQ((*stray.Query().find("x")).value, "%4");
  EXPECT_EQ(stray.Target(), "/render?url=http://a/b%zz%41&pct=100%&x=%4");

  EXPECT_FALSE(Request("GET", "/bad%zz").Valid());
  EXPECT_FALSE(Request("GET", "/bad%zz?q=1").Valid());
  EXPECT_FALSE(Request("GET", "relative").Valid());
  EXPECT_TRUE(Request("OPTIONS", "*").Valid());
  EXPECT_FALSE(Request("GET", "*").Valid());
}
// A wrapper's replacement of a parameter reaches the handlers after it as
// exactly that value, whatever it holds; the rest of the request stays.
TEST(Request, SetQueryValue) {
  for (const std::string value :
       {"http://x/?a=1&b=2#f", "a+b c", "100%", "=&?#", "caf\xc3\xa9", "", "http://x/?r=%C3%A9"}) {
    SCOPED_TRACE(value);
    const std::string target = "/render?encoding=png&url=http%3A%2F%2Fold%2F&url=second&width=+5";
    Request r("GET", target);
    ASSERT_TRUE(r.Valid());
    r.SetQueryValue("url", value);
    EXPECT_EQ(r.QueryValue("url"), value);
    EXPECT_EQ(r.QueryValue("encoding"), "png");
    EXPECT_EQ(r.QueryValue("width"), " 5");
    EXPECT_EQ(r.Query().count("url"), 2u);
    EXPECT_EQ(r.Path(), "/render");
    EXPECT_EQ(r.Target(), target);
  }
  Request none("GET", "/render?width=5");
  none.SetQueryValue("url", "x");
  EXPECT_EQ(none.QueryValue("url"), "");
  EXPECT_EQ(none.RawQuery(), "width=5");
}

}  // namespace
}  // namespace pixtrand::api
