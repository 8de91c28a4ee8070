// GET /render end to end: the real server binary with the real Chromium,
// rendering pages that the test serves itself on 127.0.0.1. Covers the
// query parameters and their error replies, the 400/408/500 mapping, the
// access checks (refused before any browser starts), a client that goes
// away mid-render, and the admission limiter under a burst; after each, no
// browser process, temporary directory, limiter slot or in-flight count is
// left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <set>
#include <sstream>
#include <thread>

#include "base/testing/eventually.h"
#include "base/text.h"
#include "fixture_server.h"
#include "process.h"
#include "render_server.h"

using namespace std::chrono_literals;

namespace pixtrand::e2e {
namespace {

using api::testing::HeaderOf;
using api::testing::Reply;
using base::testing::Eventually;

// The tests of this fixture share one page server and one render server, so recorded requests,
// counters and the log carry over from test to test. A test that counts must therefore clear the
// requests first or compare with an earlier reading.
class RenderE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pages = new fixtures::FixtureServer();
    render = new RenderServer();
    ASSERT_TRUE(render->server->Started()) << render->server->proc->Output();
  }
  static void TearDownTestSuite() {
    // The render server goes before the pages, the reverse of the set-up, so the page server
    // outlives the process whose browsers load from it.
    delete render;
    delete pages;
    render = nullptr;
    pages = nullptr;
  }
  void TearDown() override {
    // Runs after each test, also when an ASSERT ended its body early. It polls because browser
    // processes and directories may outlast the reply, and a leftover is thus blamed on the test
    // that caused it.
    EXPECT_TRUE(Eventually([] { return render->Clean(); }, 20s)) << render->server->proc->Output();
  }

  // Encoding keeps the page's own '?' and '&' inside the value of url. Unencoded,
  // "/pdf.html?pages=1&pdf.format=a3" would hand pdf.format to /render as a parameter of the
  // request.
  static std::string page(std::string_view target) { return QueryEscape(pages->URL(target)); }

  static fixtures::FixtureServer* pages;
  static RenderServer* render;
};
fixtures::FixtureServer* RenderE2E::pages = nullptr;
RenderServer* RenderE2E::render = nullptr;

// Compares the whole eight-byte PNG signature; it holds no zero byte, so the C string literal is
// not cut short.
bool isPNG(const std::string& body) { return body.starts_with("\x89PNG\r\n\x1a\n"); }

// Width and height from a PNG's header.
std::pair<uint32_t, uint32_t> pngSize(const std::string& png) {
  // PNG stores its integers with the high byte first. The step through uint8_t stops a signed char
  // of 0x80 or more from spreading its sign bit: bytes 00 00 04 4C give 4 * 256 + 76 = 1100.
  auto be32 = [&](size_t at) {
    return uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 |
           uint32_t(uint8_t(png[at + 2])) << 8 | uint32_t(uint8_t(png[at + 3]));
  };
  // The size ends at byte 24: 8 bytes of signature, 4 of chunk length, 4 of chunk type, then the
  // width at 16 and the height at 20. Anything shorter gives {0, 0}, which matches no size the
  // tests expect.
  if (png.size() < 24) return {0, 0};
  return {be32(16), be32(20)};
}

// "Page size:" of pdfinfo for the PDF.
std::string pdfPageSize(const std::string& pdf) {
  const std::string out = PDFTool("pdfinfo", pdf);
  const auto at = out.find("Page size:");
  // Handing back the whole output makes the caller's comparison fail and print what pdfinfo said.
  if (at == std::string::npos) return out;
  const auto end = out.find('\n', at);
  // The label is 10 characters long, so "Page size:   842 x 595 pts (A4)" becomes "842 x 595 pts
  // (A4)". Without a newline, end is npos and substr simply takes the rest.
  return std::string(base::TrimSpace(out.substr(at + 10, end - at - 10)));
}

// Every refusal of a bad parameter: the specified status and words, and no
// browser started.
TEST_F(RenderE2E, InvalidParametersAreRefusedWithTheirMessage) {
  struct Case {
    std::string query;  // after "/render?"
    int status = 400;
    std::string body;
  };
  // Valid on its own, so each case that appends to it is refused for the appended parameter and
  // not for a missing url.
  const std::string url = "url=" + page("/static.html");
  // The two long timeouts lie past what 64-bit nanoseconds can hold. 9223372037 s is just over the
  // signed limit of about 9223372036.85 s, and 18446744074 s would wrap modulo 2^64 to about 0.29
  // s, a plausible timeout. The encoding "%22x%0A" shows that a quote and a newline come back
  // escaped in the message.
  const Case cases[] = {
      {.query = "", .body = "missing 'url' query parameter"},
      {.query = "url=", .body = "missing 'url' query parameter"},
      {.query = url + "&width=abc", .body = "invalid 'width' query parameter: invalid integer \"abc\""},
      {.query = url + "&height=1.5", .body = "invalid 'height' query parameter: invalid integer \"1.5\""},
      {.query = url + "&width=99999999999999999999",
       .body = "invalid 'width' query parameter: integer out of range \"99999999999999999999\""},
      {.query = url + "&timeout=abc", .body = "invalid 'timeout' query parameter: invalid duration \"abc\""},
      {.query = url + "&timeout=9223372037",
       .body = "invalid 'timeout' query parameter: timeout of 9223372037 seconds is out of range"},
      {.query = url + "&timeout=18446744074",
       .body = "invalid 'timeout' query parameter: timeout of 18446744074 seconds is out of range"},
      {.query = url + "&deviceScaleFactor=big",
       .body = "invalid 'deviceScaleFactor' query parameter: invalid number \"big\""},
      {.query = url + "&deviceScaleFactor=0",
       .body = "invalid request: failed to apply rendering option: invalid browser option: page scale factor "
               "must be positive"},
      // Not a number or not finite: refused by the option like zero.
      {.query = url + "&deviceScaleFactor=NaN",
       .body = "invalid request: failed to apply rendering option: invalid browser option: page scale factor "
               "must be a finite number"},
      {.query = url + "&deviceScaleFactor=-Inf",
       .body = "invalid request: failed to apply rendering option: invalid browser option: page scale factor "
               "must be a finite number"},
      {.query = url + "&deviceScaleFactor=Inf",
       .body = "invalid request: failed to apply rendering option: invalid browser option: page scale factor "
               "must be a finite number"},
      {.query = url + "&timeZone=Mars/Olympus_Mons",
       .body = "invalid 'timeZone' query parameter: unknown time zone"},
      {.query = url + "&timeZone=..%2F..%2Fetc%2Fpasswd",
       .body = "invalid 'timeZone' query parameter: malformed time zone name"},
      {.query = url + "&encoding=gif", .body = "invalid 'encoding' query parameter: \"gif\""},
      {.query = url + "&encoding=%22x%0A", .body = "invalid 'encoding' query parameter: \"\\\"x\\n\""},
      {.query = url + "&pdf.format=b5",
       .body = "invalid 'pdf.format' query parameter: invalid paper size name: \"b5\""},
      // The page URL's own pdf.format is read as well.
      {.query = "url=" + page("/static.html?pdf.format=b5"),
       .body = "invalid 'pdf.format' query parameter: invalid paper size name: \"b5\""},
      // A PNG render ignores the pdf.* parameters.
      {.query = url + "&encoding=png&pdf.format=b5&width=-9", .status = 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto reply = render->Get("/render?" + c.query);
    // Stops here without a reply, since the lines below dereference it.
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), c.status);
    // The bodies in the table lack the final newline, which is added here. The case with status
    // 200 answers with an image, so its body is not compared.
    if (c.status == 400) {
      EXPECT_EQ(reply->body(), c.body + "\n");
      EXPECT_EQ(HeaderOf(*reply, "Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(RenderE2E, OutputsAndParameterForms) {
  struct Case {
    std::string name;
    std::string query;
    std::string content_type;
    uint32_t png_width = 0, png_height = 0;  // 0: not checked
    std::string pdf_page_size{};             // the paper name pdfinfo gives, in parentheses
  };
  // What stands inside page() belongs to the page's URL, what is appended after it to the render
  // request. So "/pdf.html?pages=1&pdf.format=a3" followed by "&pdf.format=Letter" carries both
  // formats, and Letter must win. The tall page asks for 1800 pixels: without a height, or with
  // -1, the image is 1100 by 1800, while height=700 cuts it to the viewport.
  const Case cases[] = {
      {.name = "pdf by default",
       .query = "url=" + page("/pdf.html?pages=1"),
       .content_type = "application/pdf",
       .pdf_page_size = "(A4)"},
      {.name = "upper-case PNG, full height by default",
       .query = "url=" + page("/tall.html?height=1800") + "&encoding=PNG&width=1100",
       .content_type = "image/png",
       .png_width = 1100,
       .png_height = 1800},
      {.name = "height -1 is full height",
       .query = "url=" + page("/tall.html?height=1800") + "&encoding=png&width=1100&height=-1",
       .content_type = "image/png",
       .png_width = 1100,
       .png_height = 1800},
      {.name = "viewport only",
       .query = "url=" + page("/tall.html?height=1800") + "&encoding=png&width=1200&height=700",
       .content_type = "image/png",
       .png_width = 1200,
       .png_height = 700},
      {.name = "timeout in seconds",
       .query = "url=" + page("/static.html") + "&encoding=png&height=600&timeout=30",
       .content_type = "image/png"},
      {.name = "timeout with unit",
       .query = "url=" + page("/static.html") + "&encoding=png&height=600&timeout=30s",
       .content_type = "image/png"},
      {.name = "timeout 1m30s",
       .query = "url=" + page("/static.html") + "&encoding=png&height=600&timeout=1m30s",
       .content_type = "image/png"},
      {.name = "timeout 0 is no limit",
       .query = "url=" + page("/static.html") + "&encoding=png&height=600&timeout=0",
       .content_type = "image/png"},
      {.name = "negative timeout is no limit",
       .query = "url=" + page("/static.html") + "&encoding=png&height=600&timeout=-5s",
       .content_type = "image/png"},
      {.name = "pdf.format from the page URL",
       .query = "url=" + page("/pdf.html?pages=1&pdf.format=a3"),
       .content_type = "application/pdf",
       .pdf_page_size = "(A3)"},
      {.name = "the request's pdf.format wins",
       .query = "url=" + page("/pdf.html?pages=1&pdf.format=a3") + "&pdf.format=Letter",
       .content_type = "application/pdf",
       .pdf_page_size = "(letter)"},
      {.name = "an HTTP 404 page still renders",
       .query = "url=" + page("/status?code=404") + "&encoding=png",
       .content_type = "image/png"},
      {.name = "time zone, landscape and scale",
       .query = "url=" + page("/static.html") +
                "&encoding=png&height=600&timeZone=Europe/Berlin"
                "&landscape=TRUE&deviceScaleFactor=1.5",
       .content_type = "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = render->Get("/render?" + c.query);
    ASSERT_TRUE(reply);
    // Fatal, because an error text would only fail the image and PDF checks below in a confusing
    // way; the body is printed instead.
    ASSERT_EQ(reply->result_int(), 200) << reply->body();
    EXPECT_EQ(HeaderOf(*reply, "Content-Type"), c.content_type);
    EXPECT_EQ(HeaderOf(*reply, "Content-Length"), std::to_string(reply->body().size()));
    if (c.content_type == "image/png") {
      ASSERT_TRUE(isPNG(reply->body()));
      if (c.png_width != 0) {
        EXPECT_EQ(pngSize(reply->body()), std::make_pair(c.png_width, c.png_height));
      }
    } else {
      ASSERT_TRUE(reply->body().starts_with("%PDF-"));
      // Landscape by default (browser.portrait is off).
      const std::string size = pdfPageSize(reply->body());
      // Only the end is compared, so the measures in points before the paper name, and their
      // rounding, do not matter.
      EXPECT_TRUE(size.ends_with(c.pdf_page_size)) << size;
    }
  }
}

// The render key becomes a cookie only together with a domain; the
// language header reaches the page.
TEST_F(RenderE2E, CookieOnlyWithDomainAndAcceptLanguage) {
  struct Case {
    std::string name, query, want_cookie;
  };
  const Case cases[] = {
      {"key without domain", "&renderKey=k3y-1", ""},
      {"domain without key", "&domain=127.0.0.1", ""},
      {"key and domain", "&renderKey=k3y-2&domain=127.0.0.1", "renderKey=k3y-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the fetches of earlier cases and tests; their cookies would otherwise be checked
    // against this case.
    pages->ClearRequests();
    // The case's part follows the encoded url, so renderKey and domain are parameters of /render,
    // not of the page. Get still adds the first token, as the headers given here name none.
    const auto reply = render->Get("/render?encoding=png&height=600&url=" + page("/static.html") + c.query,
                                   {{"Accept-Language", "de-AT"}});
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->result_int(), 200) << reply->body();
    bool seen = false;
    for (const auto& req : pages->Requests()) {
      // A browser may ask for other paths too, such as an icon; only the page itself is checked.
      if (req.path != "/static.html") continue;
      seen = true;
      const auto cookie = req.headers.find("cookie");
      // A missing Cookie header counts as empty. The whole value is compared, so an additional
      // cookie fails as well.
      EXPECT_EQ(cookie == req.headers.end() ? "" : cookie->second, c.want_cookie);
      const auto lang = req.headers.find("accept-language");
      EXPECT_EQ(lang == req.headers.end() ? "" : lang->second, "de-AT");
    }
    // Without this the loop would pass with no checks made if the page had never been fetched.
    EXPECT_TRUE(seen);
  }
  // The key never reaches the log.
  EXPECT_EQ(render->server->proc->Output().find("k3y-"), std::string::npos);
}

// Runs one render into its own time limit and one into a navigation error, then checks that the
// metrics count both as errors. The client sees only a short fixed text; the log has the entry for
// the failure.
TEST_F(RenderE2E, TimeoutsAndFailuresMapTo408And500) {
  {
    // The page is asked to hold its answer for 30 s against a limit of 1 s, so the limit ends the
    // render, not the page.
    const auto reply = render->Get("/render?encoding=png&timeout=1s&url=" + page("/delay?ms=30000"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), 408);
    EXPECT_EQ(reply->body(), "Request timed out\n");
  }
  {
    // The top-level name .invalid is reserved and never resolves, so the load fails whatever
    // network the machine has.
    const auto reply = render->Get("/render?encoding=png&url=" + QueryEscape("http://pixtrand-e2e.invalid/"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), 500);
    EXPECT_EQ(reply->body(), "Failed to render\n");
    EXPECT_NE(render->server->proc->Output().find("msg=\"failed to render\""), std::string::npos);
  }
  // At least 2, one for the 408 and one for the 500, and not exactly 2: the server is shared, so
  // other tests may have added errors. A missing series reads as -1 and fails too.
  EXPECT_GE(render->Metric("http_render_browser_request_duration_count", {"result=\"error\""}), 2);
}

// The access checks refuse before any browser starts (TearDown checks
// that none is left; a refused request never reaches the fixture pages).
TEST_F(RenderE2E, AccessChecks) {
  struct Case {
    std::string name;
    // nullopt sends no header at all, while "" sends the header with an empty value; both must get
    // the same reply.
    std::optional<std::string> token;
    std::string url;  // raw, encoded here
    int status = 0;
    std::string body;
  };
  // The rows fix the order of the checks. A file URL without a token gets 401, not 403, so the
  // token is looked at first. A URL with a leading blank or a control character gets 400 before
  // its scheme counts, and an empty url passes both checks and fails only as a missing parameter.
  const Case cases[] = {
      {"no token, file URL", std::nullopt, "file:///etc/passwd", 401, "Missing X-Auth-Token header\n"},
      {"empty token", "", "http://127.0.0.1/", 401, "Missing X-Auth-Token header\n"},
      {"other case", "E2E-TOKEN-ONE", "http://127.0.0.1/", 401, "Unauthorized\n"},
      {"prefix", "e2e-token-on", "http://127.0.0.1/", 401, "Unauthorized\n"},
      {"longer", "e2e-token-one2", "http://127.0.0.1/", 401, "Unauthorized\n"},
      {"file", kToken, "file:///etc/passwd", 403, "Forbidden query url protocol\n"},
      {"data", kToken, "data:text/html;base64,PGgxPng8L2gxPg==", 403, "Forbidden query url protocol\n"},
      {"javascript", kToken, "javascript:alert(1)", 403, "Forbidden query url protocol\n"},
      {"view-source", kToken, "view-source:http://127.0.0.1/", 403, "Forbidden query url protocol\n"},
      {"chrome", kToken, "chrome://version", 403, "Forbidden query url protocol\n"},
      {"about", kToken, "about:blank", 403, "Forbidden query url protocol\n"},
      {"blob", kToken, "blob:http://127.0.0.1/x", 403, "Forbidden query url protocol\n"},
      {"filesystem", kToken, "filesystem:http://127.0.0.1/temporary/x", 403,
       "Forbidden query url protocol\n"},
      {"ftp", kToken, "ftp://127.0.0.1/x", 403, "Forbidden query url protocol\n"},
      {"relative", kToken, "static.html", 403, "Forbidden query url protocol\n"},
      {"scheme-relative", kToken, "//127.0.0.1/static.html", 403, "Forbidden query url protocol\n"},
      {"leading blank", kToken, " http://127.0.0.1/", 400, "Invalid URL in query\n"},
      {"leading control", kToken, "\x01http://127.0.0.1/", 400, "Invalid URL in query\n"},
      {"newline inside", kToken, "java\nscript:alert(1)", 400, "Invalid URL in query\n"},
      {"no url passes both checks", kToken, "", 400, "missing 'url' query parameter\n"},
  };
  // Needed for the check after the loop, which expects no recorded request at all.
  pages->ClearRequests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.token) headers.emplace_back("X-Auth-Token", *c.token);
    // A plain connection instead of render->Get, which would add the valid first token to the case
    // that must go without one.
    RawConn conn(static_cast<uint16_t>(render->server->port));
    const auto reply = conn.Get("/render?encoding=png&url=" + QueryEscape(c.url), headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), c.status);
    EXPECT_EQ(reply->body(), c.body);
  }
  EXPECT_TRUE(pages->Requests().empty());

  // Upper-case schemes pass; the second token is counted by its index.
  const double second = render->Metric("http_authentication_token_usage_total", {"token_index=\"1\""});
  const auto reply =
      render->Get("/render?encoding=png&height=600&url=" +
                      QueryEscape("HTTP://127.0.0.1:" + std::to_string(pages->Port()) + "/static.html"),
                  {{"X-Auth-Token", kToken2}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result_int(), 200);
  // Metric gives -1 while the series does not exist yet; max turns that into 0, so a first use
  // expects 1, and an earlier reading of 3 expects 4.
  EXPECT_EQ(render->Metric("http_authentication_token_usage_total", {"token_index=\"1\""}),
            std::max(second, 0.0) + 1);
}

// A client that goes away mid-render cancels it: the browser goes, the
// temporary directory goes, the in-flight gauge and the limiter slot are
// given back, within about a second (checked with room for a loaded
// machine).
TEST(RenderCancelE2E, ClientGoneEndsTheRender) {
  fixtures::FixtureServer pages;
  // A server of its own with a single slot: while one render runs, any other must be turned away,
  // and a slot that is not given back shows at the next request.
  RenderServer render({"--rate-limit.min-limit=0", "--rate-limit.max-limit=1"});
  ASSERT_TRUE(render.server->Started()) << render.server->proc->Output();
  const std::string target = "/render?encoding=png&url=" + QueryEscape(pages.URL("/delay?ms=60000"));
  // The second round uses the same server, so anything the first cancelled render failed to give
  // back would show here.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Otherwise the /delay request of the first round would satisfy the wait in the second before
    // its browser had asked for anything.
    pages.ClearRequests();
    {
      // Lives only in this block: the closing brace destroys the connection, which is how the
      // client leaves. The reply is never read.
      RawConn conn(static_cast<uint16_t>(render.server->port));
      ASSERT_TRUE(
          conn.Send("GET " + target + " HTTP/1.1\r\nHost: x\r\nX-Auth-Token: " + kToken + "\r\n\r\n"));
      // The browser is running and asking for the page, which never comes.
      ASSERT_TRUE(Eventually(
          [&] {
            for (const auto& r : pages.Requests()) {
              if (r.path == "/delay") return true;
            }
            return false;
          },
          60s));
      // Proves that there are processes to clean up, so the later Clean() does not pass merely
      // because nothing had started.
      EXPECT_FALSE(descendants(render.server->proc->pid()).empty());
      // Exactly 1: the request for /metrics that reads the gauge must not count itself.
      EXPECT_EQ(render.Metric("http_requests_in_flight"), 1);
      // The one slot is taken.
      const auto busy = render.Get("/render?encoding=png&url=" + QueryEscape(pages.URL("/static.html")));
      ASSERT_TRUE(busy);
      EXPECT_EQ(busy->result_int(), 429);
    }  // the client goes away
    // Taken right after the connection is closed. The time is only printed; the test fails on the
    // 20 s limit alone.
    const auto gone = std::chrono::steady_clock::now();
    EXPECT_TRUE(Eventually([&] { return render.Clean(); }, 20s)) << render.server->proc->Output();
    const auto took = std::chrono::steady_clock::now() - gone;
    std::printf("clean %lld ms after the client left\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // The slot is free again.
    const auto next =
        render.Get("/render?encoding=png&height=600&url=" + QueryEscape(pages.URL("/static.html")));
    // With one slot, a slot still held by the cancelled render would give 429 here.
    ASSERT_TRUE(next);
    EXPECT_EQ(next->result_int(), 200);
    // Lets this render end fully, so the processes and the in-flight count seen in the next round
    // are that round's own.
    EXPECT_TRUE(Eventually([&] { return render.Clean(); }, 20s));
  }
}

// 20 requests at once with room for two: exactly two render, eighteen get
// 429 with Retry-After 5 at once, and afterwards nothing is left. The pages
// of the renders let in wait at a gate until every other request has had
// its answer, so however slowly the machine lets the burst arrive, no
// request comes after a render has ended.
TEST(RenderLimiterE2E, BurstAdmitsExactlyTheMaximum) {
  fixtures::FixtureServer pages;
  RenderServer render({"--rate-limit.min-limit=0", "--rate-limit.max-limit=2"});
  ASSERT_TRUE(render.server->Started()) << render.server->proc->Output();
  constexpr int kRequests = 20;
  const std::string target =
      "/render?encoding=png&height=600&url=" + QueryEscape(pages.URL("/busy.html?gate=burst"));
  // Counts the client threads only; the main thread does not take part.
  std::barrier start(kRequests);
  std::atomic<int> ok{0}, busy{0}, other{0};
  std::vector<double> busy_ms(kRequests, -1);
  {
    // The jthreads join when this block ends, so the counters are final when they are compared
    // below. The gate must open inside the block, or the join would wait for renders still held at
    // it.
    std::vector<std::jthread> clients;
    for (int i = 0; i < kRequests; ++i) {
      clients.emplace_back([&, i] {
        // Connects before the barrier, so that only the requests themselves make up the burst. The
        // index i is captured by value, as the loop goes on changing it.
        RawConn conn(static_cast<uint16_t>(render.server->port), 120s);
        start.arrive_and_wait();
        const auto t0 = std::chrono::steady_clock::now();
        const auto reply = conn.Get(target, {{"X-Auth-Token", kToken}});
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - t0;
        // Each client adds to exactly one counter. A 429 with another Retry-After or body counts
        // as other, and so does a 200 that is not a PNG.
        if (!reply) {
          ++other;
        } else if (reply->result_int() == 200 && isPNG(reply->body())) {
          ++ok;
        } else if (reply->result_int() == 429 && HeaderOf(*reply, "Retry-After") == "5" &&
                   reply->body() == "server is too busy, try again later") {
          ++busy;
          busy_ms[i] = took.count();
        } else {
          ++other;
        }
      });
    }
    // A third render let in would wait at the gate too, and this wait
    // would end only by its time limit.
    EXPECT_TRUE(Eventually([&] { return busy.load() + other.load() == kRequests - 2; }, 120s));
    pages.OpenGate("burst");
  }
  EXPECT_EQ(ok.load(), 2);
  EXPECT_EQ(busy.load(), kRequests - 2);
  EXPECT_EQ(other.load(), 0);
  // The server's own count must agree with what the clients saw. It starts from nothing, as this
  // test has its own server.
  EXPECT_EQ(
      render.Metric("http_rate_limiter_requests_total", {"result=\"rejected\"", "why=\"hit maximum limit\""}),
      kRequests - 2);
  EXPECT_TRUE(Eventually([&] { return render.Clean(); }, 20s)) << render.server->proc->Output();
}

}  // namespace
}  // namespace pixtrand::e2e
