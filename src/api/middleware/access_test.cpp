// The access checks of the render routes: RequireAuthToken and TrustedURL.
#include <gtest/gtest.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <optional>
#include <string>

#include "api/http/recorder.h"
#include "api/middleware/auth_token.h"
#include "api/middleware/test_support.h"
#include "api/middleware/trusted_url.h"
#include "metrics/catalogue.h"

namespace pixtrand::api::middleware::testing {
namespace {

double counted(metrics::CounterVec& vec, std::string_view label) {
  return vec.WithLabelValues({label}).Value();
}

// A next handler that notes whether it ran and answers 200 "passed".
struct Next {
  int calls = 0;
  Handler handler() {
    // The handler holds a pointer to this object, so the Next must outlive it and stay where it
    // is. The body sets no status itself; the tests expect 200 from the write alone.
    return [this](ResponseWriter& w, Request&) {
      ++calls;
      (void)w.Write("passed");
    };
  }
};

TEST(RequireAuthToken, AcceptsOnlyAConfiguredTokenByteForByte) {
  struct Case {
    std::string name;
    std::optional<std::string> header;  // nullopt: no header at all
    int status = 0;
    std::string body;
    std::string result;
    // Left empty for a refused request; it then equals neither "0" nor "1", so the loop over the
    // indexes expects both counters at 0.
    std::string token_index;  // of an accepted request
  };
  // The near misses differ from a configured token by letter case, by one byte too few or too
  // many, or by being both tokens joined. A comparison of prefixes, or one that ignored case,
  // would let some of them through.
  const Case cases[] = {
      {.name = "missing",
       .header = std::nullopt,
       .status = 401,
       .body = "Missing X-Auth-Token header\n",
       .result = "missing-header"},
      {.name = "empty",
       .header = "",
       .status = 401,
       .body = "Missing X-Auth-Token header\n",
       .result = "missing-header"},
      {.name = "first token",
       .header = "s3cret-one",
       .status = 200,
       .body = "passed",
       .result = "valid-token",
       .token_index = "0"},
      {.name = "second token",
       .header = "tok-2",
       .status = 200,
       .body = "passed",
       .result = "valid-token",
       .token_index = "1"},
      {.name = "other case",
       .header = "S3CRET-ONE",
       .status = 401,
       .body = "Unauthorized\n",
       .result = "invalid-token"},
      {.name = "prefix",
       .header = "s3cret-on",
       .status = 401,
       .body = "Unauthorized\n",
       .result = "invalid-token"},
      {.name = "longer",
       .header = "s3cret-one!",
       .status = 401,
       .body = "Unauthorized\n",
       .result = "invalid-token"},
      {.name = "both tokens",
       .header = "s3cret-onetok-2",
       .status = 401,
       .body = "Unauthorized\n",
       .result = "invalid-token"},
      // Blanks around a field value are not part of it.
      {.name = "blank",
       .header = " ",
       .status = 401,
       .body = "Missing X-Auth-Token header\n",
       .result = "missing-header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh metrics in each round let the checks below expect exact counts of 0 or 1 instead of
    // differences.
    const auto m = metrics::NewProgramMetrics();
    Next next;
    Handler h = RequireAuthToken(m, {"s3cret-one", "tok-2"}, next.handler());
    ResponseRecorder w;
    Request r("GET", "/render?url=http://x/");
    // nullopt leaves the header out, while "" sends it with an empty value; both must end in the
    // same reply.
    if (c.header) r.Header().set("X-Auth-Token", *c.header);
    h(w, r);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(next.calls, c.status == 200 ? 1 : 0);
    if (c.status != 200) {
      EXPECT_EQ(w.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.Get("X-Content-Type-Options"), "nosniff");
    }
    for (std::string_view result : {"missing-header", "invalid-token", "valid-token"}) {
      EXPECT_EQ(counted(m->http_authenticated_request_attempts_total, result), result == c.result ? 1 : 0)
          << result;
    }
    for (std::string_view index : {"0", "1"}) {
      EXPECT_EQ(counted(m->http_authentication_token_usage_total, index), index == c.token_index ? 1 : 0)
          << index;
    }
  }
}

// The three blocks share one set of metrics, so usage counts carry over from block to block. The
// first block is refused and adds none, which is why the second can expect exactly 1 for its
// token.
TEST(RequireAuthToken, FirstValueOfTheHeaderAndDuplicateTokens) {
  const auto m = metrics::NewProgramMetrics();
  auto& usage = m->http_authentication_token_usage_total;
  {
    // Header names match in any letter case; only the first value counts.
    Next next;
    Handler h = RequireAuthToken(m, {"a", "b"}, next.handler());
    ResponseRecorder w;
    Request r("GET", "/render");
    // insert keeps both fields where set would replace the first. The configured token "a" comes
    // second, so a check that looked at all values would accept the request.
    r.Header().insert("x-auth-token", "wrong");
    r.Header().insert("X-AUTH-TOKEN", "a");
    h(w, r);
    EXPECT_EQ(w.status, 401);
    EXPECT_EQ(next.calls, 0);
  }
  {
    // The first matching entry gives the index.
    Next next;
    Handler h = RequireAuthToken(m, {"x", "dup", "dup"}, next.handler());
    ResponseRecorder w;
    Request r("GET", "/render");
    r.Header().set("x-auth-token", "dup");
    h(w, r);
    EXPECT_EQ(w.status, 200);
    // The list holds "dup" at 1 and 2. The use is booked on 1 alone, so a token configured twice
    // does not split or double its count.
    EXPECT_EQ(counted(usage, "1"), 1);
    EXPECT_EQ(counted(usage, "2"), 0);
  }
  {
    // No tokens configured: nothing is accepted.
    Next next;
    Handler h = RequireAuthToken(m, {}, next.handler());
    ResponseRecorder w;
    Request r("GET", "/render");
    r.Header().set("X-Auth-Token", "anything");
    h(w, r);
    EXPECT_EQ(w.status, 401);
    EXPECT_EQ(next.calls, 0);
  }
}

TEST(TrustedURL, OnlyHttpAndHttpsPass) {
  struct Case {
    std::string url;  // as it appears in the request target (encoded)
    int status = 0;
    std::string result;
  };
  // A 403 means the address could be parsed but has another scheme or none; a 400 means it could
  // not be read as a URI. The 400 wins when both apply, as for the data address with "<". In the
  // second case %26 keeps "b=2" inside the url value.
  const Case cases[] = {
      {"http://example.com/", 200, "valid"},
      {"https%3A%2F%2Fexample.com%2Fd%3Fa%3D1%26b%3D2", 200, "valid"},
      {"HTTP://EXAMPLE.COM/", 200, "valid"},
      {"HtTpS://example.com/x", 200, "valid"},
      {"http://127.0.0.1:3000/d/abc?orgId=1", 200, "valid"},
      {"", 200, "missing-query"},
      {"file:///etc/passwd", 403, "invalid-protocol"},
      {"FILE:///etc/passwd", 403, "invalid-protocol"},
      {"data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==", 403, "invalid-protocol"},
      {"data:text/html,%3Cscript%3Ealert(1)%3C/script%3E", 400, "invalid-url"},  // "<" is no URI character
      {"javascript:alert(1)", 403, "invalid-protocol"},
      {"view-source:http://example.com/", 403, "invalid-protocol"},
      {"chrome://settings", 403, "invalid-protocol"},
      {"chrome-extension://abc/x", 403, "invalid-protocol"},
      {"about:blank", 403, "invalid-protocol"},
      {"blob:http://example.com/uuid", 403, "invalid-protocol"},
      {"filesystem:http://example.com/temporary/x", 403, "invalid-protocol"},
      {"ftp://example.com/x", 403, "invalid-protocol"},
      {"ws://example.com/x", 403, "invalid-protocol"},
      {"%2F%2Fexample.com%2Fx", 403, "invalid-protocol"},  // scheme-relative
      {"example.com/x", 403, "invalid-protocol"},          // relative
      {"/etc/passwd", 403, "invalid-protocol"},
      {"%20http://example.com/", 400, "invalid-url"},  // leading blank
      {"+http://example.com/", 400, "invalid-url"},    // "+" is a blank in a form
      {"%09http://example.com/", 400, "invalid-url"},  // leading tab
      {"%00http://example.com/", 400, "invalid-url"},
      {"%0Ajavascript:alert(1)", 400, "invalid-url"},
      {"java%0Ascript:alert(1)", 400, "invalid-url"},
      {"http://exa mple.com/", 400, "invalid-url"},
      {"http://example.com/%zz", 400, "invalid-url"},
      {"http://[::1/", 400, "invalid-url"},
      {"http:%5C%5Cexample.com", 400, "invalid-url"},  // backslashes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto m = metrics::NewProgramMetrics();
    Next next;
    Handler h = TrustedURL(m, next.handler());
    ResponseRecorder w;
    // An empty url stands for a request without the parameter, not for "url=" with nothing after
    // it. The others go into the target as written, so their escapes are undone by the query
    // parsing.
    Request r("GET", c.url.empty() ? "/render" : "/render?url=" + c.url);
    // Shows that a refusal comes from the check and not from a target the request could not parse.
    // A failure here ends the whole test, not just this case.
    ASSERT_TRUE(r.Valid());
    h(w, r);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(next.calls, c.status == 200 ? 1 : 0);
    if (c.status == 403) EXPECT_EQ(w.body, "Forbidden query url protocol\n");
    if (c.status == 400) EXPECT_EQ(w.body, "Invalid URL in query\n");
    for (std::string_view result : {"missing-query", "invalid-url", "valid", "invalid-protocol"}) {
      EXPECT_EQ(counted(m->http_trusted_url_requests_total, result), result == c.result ? 1 : 0) << result;
    }
  }
}

// Page addresses as a browser takes them: what RFC 3986 does not allow where
// it stands is percent-encoded as UTF-8 and the request goes on with that
// address; the fragment is kept; what a browser would read differently, or
// not at all, is still refused.
TEST(TrustedURL, PageURLsAreTakenAsBrowsersTakeThem) {
  struct Case {
    std::string url;        // as the client means it (escaped here for the target)
    std::string forwarded;  // "" when refused with 400
  };
  // Where a character stands decides what happens to it. A backslash after "?" or "#" is encoded,
  // so q=a\b gives q=a%5Cb, while in the host or path it is refused. The first "#" starts the
  // fragment and a second one becomes %23. Escapes already present stay as they are: %41 is not
  // turned into "A", nor is the "%" of %C3%A9 encoded again.
  const Case cases[] = {
      {"http://127.0.0.1:3000/d/abc?r=\xc3\xa9", "http://127.0.0.1:3000/d/abc?r=%C3%A9"},
      {"http://x/d?var-host={a|b}&q=\"x\"", "http://x/d?var-host=%7Ba%7Cb%7D&q=%22x%22"},
      {"http://x/a b/c?q=a b#part 2", "http://x/a%20b/c?q=a%20b#part%202"},
      {"https://x/p?q=1#frag", "https://x/p?q=1#frag"},
      {"http://x/?a[]=1&b=^`<>", "http://x/?a%5B%5D=1&b=%5E%60%3C%3E"},
      {"http://x/?q=a\\b#c\\d", "http://x/?q=a%5Cb#c%5Cd"},
      {"http://x/#a#b", "http://x/#a%23b"},
      {"http://x/{a}", "http://x/%7Ba%7D"},
      {"http://b\u00fccher.example/", "http://b%C3%BCcher.example/"},
      {"HTTP://X/caf%C3%A9?ok=%41&u=a%26b&v=c=d&w=1+2", "HTTP://X/caf%C3%A9?ok=%41&u=a%26b&v=c=d&w=1+2"},
      {"http://x?q=\xc3\xa9", "http://x?q=%C3%A9"},
      {"http://x/a\\b", ""},  // a browser reads it as a slash
      {"http://x\\y/", ""},   // likewise
      {"http://x/ ", ""},     // a blank at an end
      {" http://x/", ""},
      {"http://x/\tb", ""},  // control characters
      {"http://x/?q=\x7f", ""},
      {"http://x/?q=100%", ""},  // a "%" that starts no escape
      {"http://x/%zz", ""},
      {"http://x y/", ""},  // a blank in the host
      {"http://\"x\"/", ""},
      {"http://[::1/", ""},
      {"data:text/html,<b>\xc3\xa9</b>", ""},  // other schemes: strict
      {"javascript:alert('\xc3\xa9')", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Takes the url as the next handler reads it, which is how a rewrite by the check becomes
    // visible.
    std::string seen;
    Handler h = TrustedURL(metrics::NewProgramMetrics(), [&](ResponseWriter& w, Request& r) {
      seen = r.QueryValue("url");
      (void)w.Write("passed");
    });
    // Escaping everything outside the unreserved characters makes the check receive c.url exactly
    // after one decoding: "&" travels as %26 and does not end the parameter, and "%" travels as
    // %25, so a given %41 arrives as %41 and not as "A". The parameters on both sides are there to
    // show that a rewrite leaves them alone.
    const std::string target =
        "/render?encoding=png&url=" + boost::urls::encode(c.url, boost::urls::unreserved_chars) + "&width=5";
    ResponseRecorder w;
    Request r("GET", target);
    ASSERT_TRUE(r.Valid());
    h(w, r);
    if (c.forwarded.empty()) {
      EXPECT_EQ(w.status, 400);
      EXPECT_EQ(w.body, "Invalid URL in query\n");
      continue;
    }
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(seen, c.forwarded);
    // The other parameters and the target as received stay.
    EXPECT_EQ(r.QueryValue("encoding"), "png");
    EXPECT_EQ(r.QueryValue("width"), "5");
    EXPECT_EQ(r.Target(), target);
  }
}

TEST(TrustedURL, OnlyTheFirstValueIsChecked) {
  Next next;
  Handler h = TrustedURL(metrics::NewProgramMetrics(), next.handler());
  ResponseRecorder w;
  // The first value has a refused scheme and the second an accepted one, so a check that read the
  // last value would answer 200.
  Request r("GET", "/render?url=file:///etc/passwd&url=http://x/");
  h(w, r);
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(next.calls, 0);
}

// The checks' spans cover only the check: the next handler's span is their
// sibling, not their child; a refusal is not marked on them.
TEST(AccessChecks, SpansEndBeforeTheNextHandler) {
  TracingOn tracing;
  // The parent's context goes into the request below, so a span started from r.Context() becomes
  // the parent's child unless a layer replaces that context.
  auto [ctx, parent] = traces::TracerFromContext(tracing.Scope(), traces::kMiddlewareTracerName)
                           ->Start(tracing.Scope(), "parent");
  const auto m = metrics::NewProgramMetrics();
  // The innermost handler starts its span from the request's context. Had either check put its own
  // span there, that check would show up as this span's parent.
  Handler h = RequireAuthToken(m, {"t"}, TrustedURL(m, [](ResponseWriter& w, Request& r) {
                                 auto s = traces::TracerFromContext(r.Context(), traces::kAPITracerName)
                                              ->Start(r.Context(), "HandleGetRender");
                                 (void)w.Write("ok");
                               }));
  ResponseRecorder w;
  Request r("GET", "/render?url=http://x/", ctx);
  r.Header().set("X-Auth-Token", "t");
  h(w, r);
  // Ended by hand because it would otherwise stay open until the test returns, after the look-ups
  // below.
  parent.End();
  ASSERT_EQ(w.status, 200);
  const auto p = tracing.Span("parent");
  const auto auth = tracing.Span("RequireAuthToken");
  const auto trusted = tracing.Span("TrustedURL");
  const auto endpoint = tracing.Span("HandleGetRender");
  // The code below dereferences all four, so a span that was not recorded has to stop the test
  // here.
  ASSERT_TRUE(p && auth && trusted && endpoint);
  for (const auto& s : {auth, trusted, endpoint}) {
    SCOPED_TRACE(s->name);
    EXPECT_EQ(s->parent_span_id, p->context.span_id);
  }
  // Equal times are allowed, because the clock may not advance between the end of a check and the
  // start of the endpoint's span.
  EXPECT_LE(auth->end_time, endpoint->start_time);
  EXPECT_LE(trusted->end_time, endpoint->start_time);
  EXPECT_EQ(auth->ScopeName(), traces::kMiddlewareTracerName);
}

}  // namespace
}  // namespace pixtrand::api::middleware::testing
