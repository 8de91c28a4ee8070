// CSV captures of the fixture pages with the real Chromium through
// BrowserService::RenderCSV, the browser started directly and inside the
// program's sandbox: the bytes the page downloaded, the file's name, what
// the page was sent, and what a capture leaves behind.
//
// For the namespaced browser this test program stands in for the pixtrand
// binary (the sandbox command is started as /proc/self/exe): started with
// the sandbox command, it runs the real pixtrand with the same arguments.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "base/context.h"
#include "service/launch_options.h"
#include "service/testing/render_harness.h"

namespace pixtrand::service {
namespace {

using namespace std::chrono_literals;

class CSVE2E : public testing::RenderHarness, public ::testing::WithParamInterface<bool> {
 protected:
  config::BrowserConfig csvConfig() const {
    config::BrowserConfig cfg = testing::TestConfig();
    cfg.Namespaced = GetParam();
    return cfg;
  }

  base::Result<DownloadedFile> capture(const std::string& target, base::Duration deadline = 60s,
                                       const std::string& key = "rk-1",
                                       const std::string& domain = "127.0.0.1",
                                       const std::string& language = "", size_t limit = kMaxCSVBytes) {
    const BrowserService svc(processes, csvConfig(), {.metrics = metrics, .csvMaxBytes = limit});
    auto scope = base::WithTimeout(TracedScope(), deadline);
    auto out = svc.RenderCSV(scope.ctx, server->URL(target), key, domain, language);
    scope.cancel();
    return out;
  }
};

TEST_P(CSVE2E, ReturnsExactlyTheDownloadedFile) {
  struct Case {
    const char* name;
    std::string target;
    std::string file;  // its name
    size_t bytes;      // of CSVBody
  };
  const Case cases[] = {
      {.name = "a link with the download attribute",
       .target = "/csv.html?names=data.csv",
       .file = "data.csv",
       .bytes = 64},
      {.name = "an attachment reply, upper-case extension",
       .target = "/csv.html?how=attachment&names=Report.CSV&bytes=1000",
       .file = "Report.CSV",
       .bytes = 1000},
      {.name = "two files: the first by name",
       .target = "/csv.html?names=b.csv,a.csv&bytes=300",
       .file = "a.csv",
       .bytes = 300},
      {.name = "the URL itself answers with the attachment",
       .target = "/csv?name=direct.csv&bytes=500",
       .file = "direct.csv",
       .bytes = 500},
      {.name = "three megabytes streamed over two seconds",
       .target = "/csv.html?how=attachment&names=slow.csv&bytes=3000000&ms=2000",
       .file = "slow.csv",
       .bytes = 3000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = capture(c.target);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->name, c.file);
    EXPECT_TRUE(got->data == fixtures::CSVBody(c.bytes)) << got->data.size() << " bytes, want " << c.bytes;
    ExpectNothingLeft();
  }
  EXPECT_EQ(metrics->browser_render_csv_duration.Snapshot().histogram.sample_count, std::size(cases));
}

TEST_P(CSVE2E, CookieAndLanguageReachThePage) {
  server->ClearRequests();
  auto got = capture("/csv.html", 60s, "rk-5ecret", "127.0.0.1", "de-CH, en;q=0.5");
  ASSERT_TRUE(got) << got.error().Message();
  const auto seen = server->Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].path, "/csv.html");
  EXPECT_EQ(seen[0].headers.at("cookie"), "renderKey=rk-5ecret");
  EXPECT_EQ(seen[0].headers.at("accept-language"), "de-CH, en;q=0.5");
  // Without a language the browser's own is sent.
  server->ClearRequests();
  ASSERT_TRUE(capture("/csv.html"));
  EXPECT_NE(server->Requests()[0].headers["accept-language"], "de-CH, en;q=0.5");
  // Without a domain there is no cookie, with or without a key.
  for (const std::string key : {"rk-1", ""}) {
    server->ClearRequests();
    auto plain = capture("/csv.html", 60s, key, "");
    ASSERT_TRUE(plain) << plain.error().Message();
    EXPECT_FALSE(server->Requests()[0].headers.contains("cookie"));
  }
}

TEST_P(CSVE2E, Failures) {
  auto none = capture("/csv.html?how=none", 20s);
  ASSERT_FALSE(none);
  // While it waits for the file, the capture ends with the deadline itself.
  EXPECT_EQ(none.error().Message(), base::DeadlineExceeded.Message());
  EXPECT_TRUE(base::Is(none.error(), base::DeadlineExceeded));
  ExpectNothingLeft();

  auto big =
      capture("/csv.html?how=attachment&names=big.csv&bytes=2000000", 60s, "rk", "127.0.0.1", "", 1 << 20);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Message().starts_with("failed to read temporary file \"")) << big.error().Message();
  EXPECT_NE(big.error().Message().find("larger than the limit of 1048576 bytes"), std::string::npos)
      << big.error().Message();
  ExpectNothingLeft();

  const BrowserService svc(processes, csvConfig(), {.metrics = metrics});
  auto empty = svc.RenderCSV(TracedScope(), "", "rk", "127.0.0.1", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "url must not be empty");
  EXPECT_EQ(metrics->browser_render_csv_duration.Snapshot().histogram.sample_count, 0u);
}

INSTANTIATE_TEST_SUITE_P(Browsers, CSVE2E, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Namespaced" : "Direct"; });

}  // namespace
}  // namespace pixtrand::service

int main(int argc, char** argv) {
  return pixtrand::service::testing::SandboxingTestMain(argc, argv, PIXTRAND_PROGRAM);
}
