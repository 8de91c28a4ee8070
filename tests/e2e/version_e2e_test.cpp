// The version endpoints of the real `pixtrand` binary: GET /version asks
// the configured browser executable at every call; GET /render/version
// names the render protocol.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "process.h"

namespace pixtrand::e2e {
namespace {

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  // Resuming at pos + 1 rather than past the match counts overlapping hits too: "aa" occurs twice
  // in "aaa".
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// The body of a reply read to its end.
std::string body(const std::string& reply) {
  // The first blank line ends the headers; a reply without one yields an empty body.
  const auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

TEST(VersionE2E, BrowserVersionFromTheExecutable) {
  TempDir bin;
  struct Case {
    const char* name;
    std::string script;  // the browser; empty: a path that does not exist
    std::string status_line;
    std::string browser_line;  // the second line of the body
  };
  // The first script exits with 3 unless its first argument is --version, so a 200 there also
  // shows that the flag was passed.
  const Case cases[] = {
      {.name = "blanks around the version are trimmed",
       .script =
           "#!/bin/sh\n[ \"$1\" = --version ] || exit 3\nprintf '  Chromium 123.0.1 built here  \\n\\n'\n",
       .status_line = "HTTP/1.1 200 OK",
       .browser_line = "browser Chromium 123.0.1 built here\n"},
      {.name = "an executable that fails",
       .script = "#!/bin/sh\necho broken >&2\nexit 1\n",
       .status_line = "HTTP/1.1 500"},
      {.name = "no executable", .script = "", .status_line = "HTTP/1.1 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = bin.path() + "/no-such-browser";
    if (!c.script.empty()) {
      path = bin.path() + "/browser";
      // The temporary stream closes at the end of this statement, so the script is fully written
      // before it is made executable and run.
      std::ofstream(path) << c.script;
      ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }
    // A new server for each case keeps the log counts below free of errors from earlier cases.
    ServerProcess s({}, {{"BROWSER_PATH", path}});
    ASSERT_TRUE(s.Started()) << s.proc->Output();
    const std::string reply = s.Request("GET", "/version");
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << reply;
    if (c.browser_line.empty()) {
      // The exact match also proves that the script's own "broken" on stderr does not reach the
      // client.
      EXPECT_EQ(body(reply), "failed to get browser version\n");
      // The log line may arrive after the reply, so wait for it before counting.
      s.proc->WaitForOutput("level=ERROR", std::chrono::seconds(5));
      EXPECT_EQ(count(s.proc->Output(), "level=ERROR source="), 1) << s.proc->Output();
      EXPECT_EQ(count(s.proc->Output(), "msg=\"failed to get browser version\""), 1) << s.proc->Output();
    } else {
      const std::string b = body(reply);
      EXPECT_EQ(b.rfind("pixtrand ", 0), 0u) << b;
      // Everything after the first line must match, so the script's padding and extra newline may
      // not show up, nor may a third line.
      EXPECT_EQ(b.substr(b.find('\n') + 1), c.browser_line);
      EXPECT_NE(reply.find("text/plain; charset=utf-8"), std::string::npos) << reply;
    }
  }
}

TEST(VersionE2E, RealBrowser) {
  const char* chromium = "/usr/bin/chromium-headless-shell";
  if (::access(chromium, X_OK) != 0) GTEST_SKIP() << "no Chromium";
  ServerProcess s({}, {{"BROWSER_PATH", chromium}});
  ASSERT_TRUE(s.Started()) << s.proc->Output();
  const std::string b = body(s.Request("GET", "/version"));
  EXPECT_NE(b.find("\nbrowser Chromium "), std::string::npos) << b;
  EXPECT_EQ(b.back(), '\n');
}

TEST(VersionE2E, RenderProtocolVersion) {
  ServerProcess s;
  ASSERT_TRUE(s.Started()) << s.proc->Output();
  // A missing and a wrong token must both get the same 200. Each entry carries its own CRLF, since
  // a bare one for the empty case would end the headers early.
  for (const std::string token : {"", "X-Auth-Token: wrong\r\n"}) {
    const std::string reply =
        RawHTTP(s.port, "GET /render/version HTTP/1.1\r\nHost: x\r\n" + token + "Connection: close\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK", 0), 0u) << reply;
    EXPECT_NE(reply.find("Content-Type: application/json\r\n"), std::string::npos) << reply;
    EXPECT_EQ(body(reply), R"({"version": "5.0.0"})");
  }
}

}  // namespace
}  // namespace pixtrand::e2e
