// GET /render/csv end to end: the real server binary with the real Chromium,
// started directly and inside the program's sandbox, exporting the CSV files
// that pages served by the test download. Covers the bytes and the
// attachment's name of each kind of download, the filePath forms and their
// Content-Disposition, the parameter refusals, the time limit (zero and
// negative included), a page that never downloads, a failing page, and the
// admission limiter shared with GET /render; after each, no browser process,
// temporary directory, limiter slot or in-flight count is left behind.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "base/testing/eventually.h"
#include "fixture_server.h"
#include "process.h"
#include "render_server.h"

using namespace std::chrono_literals;

namespace pixtrand::e2e {
namespace {

using api::testing::HeaderOf;
using api::testing::Reply;
using base::testing::Eventually;

// The fixture pages and one server per browser set-up (direct, namespaced),
// started on first use and shared by the tests of a suite.
class CSVServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pages = new fixtures::FixtureServer(); }
  static void TearDownTestSuite() {
    servers.clear();
    delete pages;
    pages = nullptr;
  }

  // Sets s to the server of that set-up, starting it on first use; skips
  // the test when a namespaced browser cannot run on this system.
  void use(bool namespaced) {
    auto& slot = servers[namespaced];
    if (!slot && !unavailable.contains(namespaced)) {
      std::vector<std::string> extra;
      if (namespaced) extra.push_back("--browser.namespaced=true");
      slot = std::make_unique<RenderServer>(extra);
      if (!slot->server->Started()) {
        unavailable[namespaced] = slot->server->proc->Output();
        slot.reset();
      }
    }
    if (!slot) {
      const std::string& out = unavailable[namespaced];
      if (namespaced &&
          out.find("browser namespacing is not supported on this system") != std::string::npos) {
        GTEST_SKIP() << "user namespaces are not available here";
      }
      FAIL() << "the server did not start: " << out;
    }
    s = slot.get();
  }

  // Nothing of the last export is left.
  void expectClean() {
    EXPECT_TRUE(Eventually([&] { return s->Clean(); }, 20s)) << s->server->proc->Output();
  }

  static std::string page(std::string_view target) { return QueryEscape(pages->URL(target)); }

  static fixtures::FixtureServer* pages;
  static std::map<bool, std::unique_ptr<RenderServer>> servers;
  // The output of a server that did not start.
  static std::map<bool, std::string> unavailable;

  RenderServer* s = nullptr;
};
fixtures::FixtureServer* CSVServers::pages = nullptr;
std::map<bool, std::unique_ptr<RenderServer>> CSVServers::servers;
std::map<bool, std::string> CSVServers::unavailable;

// The same cases with the browser started directly and in the sandbox.
class CSVE2E : public CSVServers, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { use(GetParam()); }
};

TEST_P(CSVE2E, ReturnsExactlyTheDownloadedFile) {
  struct Case {
    const char* name;
    std::string query;  // after "/render/csv?"
    std::string disposition;
    size_t bytes;  // of CSVBody
  };
  const Case cases[] = {
      {.name = "a link with the download attribute, no cookie",
       .query = "url=" + page("/csv.html?names=export.csv"),
       .disposition = "attachment; filename=export.csv",
       .bytes = 64},
      {.name = "an attachment reply, upper-case extension",
       .query = "url=" + page("/csv.html?how=attachment&names=Report.CSV&bytes=1000") + "&encoding=CSV",
       .disposition = "attachment; filename=Report.CSV",
       .bytes = 1000},
      {.name = "two files: the first by name",
       .query = "url=" + page("/csv.html?names=b.csv,a.csv&bytes=300") + "&timeout=60",
       .disposition = "attachment; filename=a.csv",
       .bytes = 300},
      {.name = "a downloaded name that needs quoting",
       .query = "url=" + page("/csv.html?how=attachment&names=q3%20sales.csv") + "&timeout=1m",
       .disposition = "attachment; filename=\"q3 sales.csv\"",
       .bytes = 64},
      {.name = "the URL itself answers with the attachment",
       .query = "url=" + page("/csv?name=direct.csv&bytes=500"),
       .disposition = "attachment; filename=direct.csv",
       .bytes = 500},
      {.name = "exported in the load handler",
       .query = "url=" + page("/csv.html?how=attachment&at=load&names=onload.csv"),
       .disposition = "attachment; filename=onload.csv",
       .bytes = 64},
      {.name = "exported while the page is read",
       .query = "url=" + page("/csv.html?at=parse&names=parsed.csv"),
       .disposition = "attachment; filename=parsed.csv",
       .bytes = 64},
      {.name = "three megabytes streamed over two seconds",
       .query = "url=" + page("/csv.html?how=attachment&names=slow.csv&bytes=3000000&ms=2000"),
       .disposition = "attachment; filename=slow.csv",
       .bytes = 3000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = s->Get("/render/csv?" + c.query);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->result_int(), 200) << reply->body();
    EXPECT_EQ(HeaderOf(*reply, "Content-Type"), "text/csv");
    EXPECT_EQ(HeaderOf(*reply, "Content-Disposition"), c.disposition);
    EXPECT_EQ(HeaderOf(*reply, "Content-Length"), std::to_string(c.bytes));
    EXPECT_TRUE(reply->body() == fixtures::CSVBody(c.bytes))
        << reply->body().size() << " bytes, want " << c.bytes;
    expectClean();
  }
  EXPECT_EQ(s->Metric("http_render_csv_request_duration_count", {"result=\"success\""}), std::size(cases));
}

TEST_P(CSVE2E, CookieAndLanguageReachThePage) {
  pages->ClearRequests();
  const auto reply = s->Get("/render/csv?renderKey=k3y-csv&domain=127.0.0.1&url=" + page("/csv.html"),
                            {{"Accept-Language", "de-AT"}});
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->result_int(), 200) << reply->body();
  auto seen = pages->Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].path, "/csv.html");
  EXPECT_EQ(seen[0].headers["cookie"], "renderKey=k3y-csv");
  EXPECT_EQ(seen[0].headers["accept-language"], "de-AT");
  // The key never reaches the log.
  EXPECT_EQ(s->server->proc->Output().find("k3y-csv"), std::string::npos);
  expectClean();
}

// A zero or negative time limit has already passed: 408 at once, and no
// browser starts. A page that never downloads ends with the time limit,
// once loaded; a machine too busy to load it within 3 s is given twice the
// limit, and again, up to 48 s.
TEST_P(CSVE2E, TimeLimit) {
  const auto browsers = [&] {
    return s->Metric("browser_action_duration_count", {"action=\"trackProcess\""});
  };
  for (const char* timeout : {"0", "0s", "-5s", "-1ms"}) {
    SCOPED_TRACE(timeout);
    pages->ClearRequests();
    const double before = browsers();
    const auto reply = s->Get("/render/csv?timeout=" + std::string(timeout) + "&url=" + page("/csv.html"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), 408);
    EXPECT_EQ(reply->body(), "request timed out\n");
    EXPECT_EQ(browsers(), before);
    EXPECT_TRUE(pages->Requests().empty());
    expectClean();
  }
  bool loaded = false;
  for (int limit = 3; !loaded && limit <= 48; limit *= 2) {
    SCOPED_TRACE("a page that never downloads, timeout=" + std::to_string(limit) + "s");
    pages->ClearRequests();
    const auto reply =
        s->Get("/render/csv?timeout=" + std::to_string(limit) + "s&url=" + page("/csv.html?how=none"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), 408);
    EXPECT_EQ(reply->body(), "request timed out\n");
    expectClean();
    loaded = !pages->Requests().empty();
  }
  EXPECT_TRUE(loaded) << "the page was not loaded within any of the limits";
}

INSTANTIATE_TEST_SUITE_P(Browsers, CSVE2E, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Namespaced" : "Direct"; });

class CSVDirectE2E : public CSVServers {
 protected:
  void SetUp() override { use(false); }
};

// filePath only names the attachment; every name reaches the header in a
// form that cannot break it.
TEST_F(CSVDirectE2E, FilePathNamesTheAttachment) {
  struct Case {
    std::string file_path;  // raw, escaped here
    std::string disposition;
  };
  const Case cases[] = {
      {"reports/q3/sales", "attachment; filename=sales.csv"},
      {"/", "attachment; filename=data.csv"},
      {"Q3.CSV", "attachment; filename=Q3.CSV"},
      {"q3 sales", "attachment; filename=\"q3 sales.csv\""},
      {"a\"b\\c", "attachment; filename=\"a\\\"b\\\\c.csv\""},
      {"Umsätze", "attachment; filename*=utf-8''Ums%C3%A4tze.csv"},
      {"x\r\nSet-Cookie: a=1", "attachment; filename*=utf-8''x%0D%0ASet-Cookie%3A%20a%3D1.csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_path);
    const auto reply = s->Get("/render/csv?url=" + page("/csv.html?names=data.csv") +
                              "&filePath=" + QueryEscape(c.file_path));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->result_int(), 200) << reply->body();
    EXPECT_EQ(HeaderOf(*reply, "Content-Disposition"), c.disposition);
    EXPECT_EQ(reply->base().count("Set-Cookie"), 0u);
    EXPECT_EQ(reply->body(), fixtures::CSVBody(64));
  }
  expectClean();
}

// Refusals before any browser starts, and a page that cannot be loaded.
TEST_F(CSVDirectE2E, RefusalsAndFailures) {
  struct Case {
    std::string query;  // after "/render/csv?"
    std::optional<std::string> token = kToken;
    int status;
    std::string body;
  };
  const std::string url = "url=" + page("/csv.html");
  const Case cases[] = {
      {.query = "", .status = 400, .body = "missing 'url' query parameter\n"},
      {.query = "url=", .status = 400, .body = "missing 'url' query parameter\n"},
      {.query = url + "&encoding=xlsx",
       .status = 400,
       .body = "invalid 'encoding' query parameter: must be 'csv' or empty/missing\n"},
      {.query = url + "&encoding=png",
       .status = 400,
       .body = "invalid 'encoding' query parameter: must be 'csv' or empty/missing\n"},
      {.query = url + "&timeout=abc",
       .status = 400,
       .body = "invalid 'timeout' query parameter: invalid duration \"abc\"\n"},
      {.query = url + "&timeout=9223372037",
       .status = 400,
       .body = "invalid 'timeout' query parameter: timeout of 9223372037 seconds is out of range\n"},
      {.query = url, .token = std::nullopt, .status = 401, .body = "Missing X-Auth-Token header\n"},
      {.query = url, .token = "wrong", .status = 401, .body = "Unauthorized\n"},
      {.query = "url=" + QueryEscape("file:///etc/passwd"),
       .status = 403,
       .body = "Forbidden query url protocol\n"},
      {.query = "url=" + QueryEscape(" http://127.0.0.1/"), .status = 400, .body = "Invalid URL in query\n"},
  };
  pages->ClearRequests();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.token) headers.emplace_back("X-Auth-Token", *c.token);
    RawConn conn(static_cast<uint16_t>(s->server->port));
    const auto reply = conn.Get("/render/csv?" + c.query, headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), c.status);
    EXPECT_EQ(reply->body(), c.body);
  }
  EXPECT_TRUE(pages->Requests().empty());
  expectClean();

  // A page that cannot be loaded, and a navigation that the browser aborts
  // without a download: 500 without waiting for the time limit.
  struct Failure {
    std::string url;  // raw
    std::string err;  // in the log line
  };
  const Failure failures[] = {
      {"http://pixtrand-e2e.invalid/export", "net::ERR_NAME_NOT_RESOLVED"},
      {pages->URL("/status?code=204"), "net::ERR_ABORTED"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.url);
    const auto reply = s->Get("/render/csv?timeout=60s&url=" + QueryEscape(f.url), {}, 50s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), 500);
    EXPECT_EQ(reply->body(), "CSV rendering failed\n");
    EXPECT_TRUE(s->server->proc->WaitForOutput(
        "msg=\"failed to render CSV\" err=\"failed to run browser: page load error " + f.err + "\""))
        << s->server->proc->Output();
    expectClean();
  }
  EXPECT_GE(s->Metric("http_render_csv_request_duration_count", {"result=\"error\""}), 2);
}

// One limiter for both render routes: a running export takes the one slot
// from renders and exports alike, and a client that goes away gives it back.
TEST(CSVLimiterE2E, SharedWithRenders) {
  fixtures::FixtureServer pages;
  RenderServer s({"--rate-limit.min-limit=0", "--rate-limit.max-limit=1"});
  ASSERT_TRUE(s.server->Started()) << s.server->proc->Output();
  const std::string exportTarget = "/render/csv?url=" + QueryEscape(pages.URL("/csv.html?how=none"));
  const std::string renderTarget = "/render?encoding=png&url=" + QueryEscape(pages.URL("/delay?ms=60000"));
  for (const std::string& running : {exportTarget, renderTarget}) {
    SCOPED_TRACE(running);
    pages.ClearRequests();
    {
      RawConn conn(static_cast<uint16_t>(s.server->port));
      ASSERT_TRUE(
          conn.Send("GET " + running + " HTTP/1.1\r\nHost: x\r\nX-Auth-Token: " + kToken + "\r\n\r\n"));
      ASSERT_TRUE(Eventually([&] { return !pages.Requests().empty(); }, 60s));
      EXPECT_EQ(s.Metric("http_requests_in_flight"), 1);
      for (const std::string& other :
           {"/render/csv?url=" + QueryEscape(pages.URL("/csv.html")),
            "/render?encoding=png&url=" + QueryEscape(pages.URL("/static.html"))}) {
        const auto busy = s.Get(other);
        ASSERT_TRUE(busy);
        EXPECT_EQ(busy->result_int(), 429) << other;
        EXPECT_EQ(HeaderOf(*busy, "Retry-After"), "5");
      }
    }  // the client goes away
    EXPECT_TRUE(Eventually([&] { return s.Clean(); }, 20s)) << s.server->proc->Output();
    const auto next = s.Get("/render/csv?url=" + QueryEscape(pages.URL("/csv.html")));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->result_int(), 200) << next->body();
    EXPECT_TRUE(Eventually([&] { return s.Clean(); }, 20s)) << s.server->proc->Output();
  }
}

}  // namespace
}  // namespace pixtrand::e2e
