// The real `pixtrand server`: GET /metrics on a fresh process checked with
// promtool, and the request log lines it writes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "process.h"

namespace pixtrand::e2e {
namespace {

// The exposition of a server's GET /metrics.
std::string metricsOf(ServerProcess& s) {
  // The reply comes as raw text, status line and headers included.
  const std::string reply = s.Request("GET", "/metrics");
  // Searching backwards from position 0 can only match at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
  const auto body = reply.find("\r\n\r\n");
  // Skips the four bytes of the blank line that ends the headers. A reply without it gives an
  // empty exposition, on which the callers' checks then fail.
  return body == std::string::npos ? std::string() : reply.substr(body + 4);
}

std::vector<std::string> sampleLines(const std::string& exposition) {
  std::vector<std::string> lines;
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    // Drops the HELP and TYPE comments, which name a family even when it has no series.
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  }
  return lines;
}

bool hasSeries(const std::vector<std::string>& samples, const std::string& family) {
  for (const auto& s : samples) {
    if (s.rfind(family, 0) != 0) continue;
    // The name must end here or go on with a label set, a value or a suffix: http_request_duration
    // matches http_request_duration_count{ but would not match http_request_durations.
    const char next = s.size() > family.size() ? s[family.size()] : ' ';
    if (next == '{' || next == ' ' || next == '_') return true;
  }
  return false;
}

TEST(MetricsE2E, FreshServerExposesTheCatalogue) {
  ServerProcess s;
  ASSERT_TRUE(s.Started()) << s.proc->Output();
  // This has to be the first request to the server, since each answered scrape adds series of its
  // own.
  const std::string first = metricsOf(s);
  const auto samples = sampleLines(first);
  const std::set<std::string> lines(samples.begin(), samples.end());

  // promtool accepts it; the only lint findings are the missing help texts
  // of the histograms whose help text is empty by design.
  TempDir tmp;
  const std::string file = tmp.path() + "/metrics.txt";
  // The temporary stream is closed at the end of this statement, so the whole text is in the file
  // before promtool reads it.
  std::ofstream(file) << first;
  // The pipe carries standard output only, so error output is merged into it to catch the findings
  // wherever they are printed.
  FILE* p = ::popen(("promtool check metrics < " + file + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  // Reads to the end before closing, so the child cannot block on a full pipe.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  ASSERT_TRUE(WIFEXITED(status));
  // 127 is the shell's status for a command it cannot find. Skipping leaves the test here, so the
  // series checks below do not run either.
  if (WEXITSTATUS(status) == 127) GTEST_SKIP() << "promtool is not installed";
  EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3) << out;  // 3: lint findings only
  const std::set<std::string> allowed = {
      "browser_get_version_duration no help text", "browser_render_duration no help text",
      "browser_render_csv_duration no help text", "browser_action_duration no help text"};
  std::istringstream findings(out);
  for (std::string line; std::getline(findings, line);) {
    // Each line has to equal an allowed finding in full; one for another metric, or of another
    // kind, fails.
    if (!line.empty()) EXPECT_TRUE(allowed.count(line)) << line;
  }

  // Every metric without labels is there at once, at zero.
  for (const std::string want : {
           "http_requests_in_flight 0",
           "http_recovered_requests_total 0",
           "browser_instances_active 0",
           "process_max_memory{unit=\"bytes\"} 0",
           "process_peak_memory_avg{unit=\"bytes\"} 0",
           "browser_get_version_duration_count{unit=\"seconds\"} 0",
           "browser_render_duration_count{unit=\"seconds\"} 0",
           "browser_render_csv_duration_count{unit=\"seconds\"} 0",
           "process_peak_memory_count{unit=\"bytes\"} 0",
       }) {
    // Name, labels and value are compared as one line, so a metric that is present but not zero
    // fails as well.
    EXPECT_TRUE(lines.count(want)) << want << "\n" << first;
  }
  // Labelled families have no series before their first use; this scrape
  // itself is observed only once it is answered.
  for (const std::string family :
       {"http_authenticated_request_attempts_total", "http_authentication_token_usage_total",
        "http_trusted_url_requests_total", "http_rate_limiter_requests_total", "http_rate_limiter_slots",
        "http_request_duration", "http_render_browser_request_duration", "http_render_csv_request_duration",
        "browser_action_duration", "browser_request_size"}) {
    EXPECT_FALSE(hasSeries(samples, family)) << family << "\n" << first;
  }

  // Once a request was served: its series with set A's 29 bounds, then +Inf.
  const auto second = sampleLines(metricsOf(s));
  std::vector<std::string> bounds;
  // Ends right after the opening quote of le, so what follows up to the next quote is the bound.
  // The path label holds the route pattern with its method, not the plain path.
  const std::string prefix =
      "http_request_duration_bucket{unit=\"seconds\",method=\"GET\",path=\"GET "
      "/metrics\",status_code=\"200\",le=\"";
  for (const auto& line : second) {
    if (line.rfind(prefix, 0) != 0) continue;
    const auto end = line.find('"', prefix.size());
    bounds.push_back(line.substr(prefix.size(), end - prefix.size()));
  }
  const std::vector<std::string> want = {
      "0.1", "0.5", "1",  "3",  "4",  "5",  "7",  "9",   "10",  "11",  "15",  "19",   "20",   "21",   "24",
      "27",  "29",  "30", "31", "35", "55", "95", "125", "305", "605", "905", "1205", "1800", "3600", "+Inf"};
  // The order counts too: buckets must be listed from the smallest bound up, with +Inf last.
  EXPECT_EQ(bounds, want);
  bool counted = false;
  for (const auto& line : second) {
    // The count is 1 and not 2, because the second scrape reports the first but not yet itself.
    counted |= line ==
               "http_request_duration_count{unit=\"seconds\",method=\"GET\",path=\"GET "
               "/metrics\",status_code=\"200\"} 1";
  }
  EXPECT_TRUE(counted);
}

TEST(MetricsE2E, RequestLinesWithoutSecretsOrTraces) {
  ServerProcess s;
  ASSERT_TRUE(s.Started()) << s.proc->Output();
  // No route takes this method, which is why its log line below has an empty mux_pattern.
  EXPECT_EQ(s.Request("POST", "/render").rfind("HTTP/1.1 405", 0), 0u);
  EXPECT_EQ(s.Request("GET", "/?url=http://x&renderKey=sup3rs3cret&domain=d").rfind("HTTP/1.1 200", 0), 0u);
  // Refused before any render: the line still carries the redacted key.
  EXPECT_EQ(s.Request("GET", "/render?url=http://x&renderKey=sup3rs3cret&domain=d").rfind("HTTP/1.1 401", 0),
            0u);
  EXPECT_EQ(s.Request("GET", "/healthz").rfind("HTTP/1.1 200", 0), 0u);
  // A reply in hand does not prove that the server's log output has arrived here. The request sent
  // last serves as the marker to wait for before the output is searched.
  ASSERT_TRUE(s.proc->WaitForOutput("uri=/healthz")) << s.proc->Output();
  const std::string& out = s.proc->Output();
  // Stops at the duration key because its value differs on each run. The empty pattern is written
  // as a pair of quotes, while the plain path needs none.
  EXPECT_NE(out.find(R"(msg="request complete" method=POST mux_pattern="" uri=/render status=405 )"
                     R"(status_text="Method Not Allowed" duration=)"),
            std::string::npos)
      << out;
  // Only the value of renderKey is replaced; the other parameters and their order stay, so the
  // line remains useful for tracing a request.
  EXPECT_NE(out.find(R"(msg="request complete" method=GET mux_pattern="GET /" )"
                     R"(uri="/?url=http://x&renderKey=REDACTED&domain=d" status=200 status_text=OK)"),
            std::string::npos)
      << out;
  EXPECT_NE(
      out.find(
          R"(msg="request complete" method=GET mux_pattern="GET /render" )"
          R"(uri="/render?url=http://x&renderKey=REDACTED&domain=d" status=401 status_text=Unauthorized)"),
      std::string::npos)
      << out;
  // Searches everything the server wrote, not just the request lines, so a key logged elsewhere
  // would be found too.
  EXPECT_EQ(out.find("sup3rs3cret"), std::string::npos) << out;
  // Tracing is off: no trace ids in the log, no traceparent in replies.
  EXPECT_EQ(out.find("trace_id"), std::string::npos) << out;
  // The request brings a trace context of its own, which must not show up in the reply while
  // tracing is off.
  const std::string reply = RawHTTP(s.port,
                                    "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\ntraceparent: "
                                    "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01\r\n\r\n");
  EXPECT_EQ(reply.find("traceparent"), std::string::npos) << reply;
}

}  // namespace
}  // namespace pixtrand::e2e
