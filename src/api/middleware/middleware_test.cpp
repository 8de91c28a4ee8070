// The request-wide wrappers and the route wrappers, driven in-process.
#include <gtest/gtest.h>

#include <condition_variable>
#include <regex>
#include <stdexcept>
#include <thread>

#include "api/http/error_reply.h"
#include "api/http/recorder.h"
#include "api/middleware/chain_test_support.h"
#include "api/middleware/recovery.h"
#include "api/middleware/redact.h"
#include "api/middleware/request_logger.h"
#include "api/middleware/request_metrics.h"
#include "api/middleware/status_writers.h"
#include "api/middleware/test_support.h"
#include "api/middleware/tracing.h"
#include "api/server/router.h"
#include "metrics/catalogue.h"
#include "traces/context.h"

namespace pixtrand::api::middleware::testing {
namespace {

// Runs every handler through both writer types, because the logger and the metrics must agree on
// the status. What the wrapper recorded is checked apart from what reached the wrapped writer.
TEST(StatusWriters, FirstRecordingWins) {
  struct Case {
    std::string name;
    std::function<void(ResponseWriter&)> handler;
    int recorded;
    int sent;
  };
  const Case cases[] = {
      {"nothing", [](ResponseWriter&) {}, 0, 0},
      {"status only", [](ResponseWriter& w) { w.WriteHeader(404); }, 404, 404},
      {"body only", [](ResponseWriter& w) { (void)w.Write("x"); }, 200, 200},
      {"status then body", [](ResponseWriter& w) { w.WriteHeader(429), (void)w.Write("busy"); }, 429, 429},
      {"body then status",
       [](ResponseWriter& w) {
         (void)w.Write("x");
         // The late 500 is passed on but changes neither side: Write already recorded 200 in the
         // wrapper, and the recorder already counts as answered with 200.
         w.WriteHeader(500);
       },
       200, 200},
      {"two statuses",
       [](ResponseWriter& w) {
         w.WriteHeader(301);
         w.WriteHeader(500);
       },
       301, 301},
  };
  for (const auto& c : cases) {
    // One recorder per wrapper. With a shared one, the second run would write into a reply that
    // the first had already started, and the sent status would prove nothing.
    ResponseRecorder a, b;
    loggingResponseWriter lw(a);
    statusRecordingResponseWriter sw(b);
    c.handler(lw);
    c.handler(sw);
    EXPECT_EQ(lw.Status(), c.recorded) << c.name;
    EXPECT_EQ(sw.Status(), c.recorded) << c.name;
    EXPECT_EQ(a.status, c.sent) << c.name;
    EXPECT_EQ(b.status, c.sent) << c.name;
  }

  // Headers, body bytes and flushes reach the wrapped writer.
  ResponseRecorder r;
  loggingResponseWriter lw(r);
  lw.Header().set("X-Test", "1");
  auto n = lw.Write("hello");
  lw.Flush();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(r.Get("X-Test"), "1");
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.flushes, 1);
}

// Masking works on decoded names but keeps the spelling: render%4Bey decodes to renderKey, so its
// value is masked while the name stays escaped. A parameter without "=" has no value and is left
// alone.
TEST(RedactTarget, MasksEveryRenderKeyValue) {
  struct Case {
    std::string target, want;
  };
  const Case cases[] = {
      {"/render?url=http%3A%2F%2Fx&renderKey=s3cret&domain=d",
       "/render?url=http%3A%2F%2Fx&renderKey=REDACTED&domain=d"},
      {"/render?renderKey=s3cret&renderKey=other", "/render?renderKey=REDACTED&renderKey=REDACTED"},
      {"/render?render%4Bey=s3cret", "/render?render%4Bey=REDACTED"},
      {"/render?renderKey=s%20e+c", "/render?renderKey=REDACTED"},
      {"/render?renderKey=", "/render?renderKey=REDACTED"},
      {"http://host:1/render?renderKey=s3cret", "http://host:1/render?renderKey=REDACTED"},
      // Stray characters are escaped as the request parser takes them.
      {"/render?renderKey=s3|cret&x={y}", "/render?renderKey=REDACTED&x=%7By%7D"},
      // Not a render key: left as received.
      {"/render?renderkey=a&renderKeys=b&x=renderKey", "/render?renderkey=a&renderKeys=b&x=renderKey"},
      {"/render?renderKey", "/render?renderKey"},
      {"/healthz", "/healthz"},
      {"/a%20b?q=%7c", "/a%20b?q=%7c"},
  };
  for (const auto& c : cases) {
    Request r("GET", c.target);
    // An invalid target would take the other branch of RedactTarget, which cuts the whole query,
    // so the cases must parse to test masking by parameter.
    ASSERT_TRUE(r.Valid()) << c.target;
    const std::string got = RedactTarget(r);
    EXPECT_EQ(got, c.want) << c.target;
    EXPECT_EQ(got.find("s3"), std::string::npos) << c.target;
  }
}

// Every route is registered for GET only, so a POST to /render matches no pattern and gives 405
// with an empty mux_pattern, while GET /elsewhere falls through to "GET /".
TEST(RequestLogger, OneLinePerRequestWithStatusAndPattern) {
  Handler h = chain(routes({
      {"GET /", writes(200, "hi")},
      {"GET /render", writes(429, "busy")},
      {"GET /empty", [](ResponseWriter&, Request&) {}},
  }));
  struct Case {
    std::string method, target;
    std::string want;  // the attributes after msg, up to duration
  };
  const Case cases[] = {
      {"GET", "/render?url=u&renderKey=topsecret",
       R"(method=GET mux_pattern="GET /render" uri="/render?url=u&renderKey=REDACTED" status=429 )"
       R"(status_text="Too Many Requests" duration=)"},
      {"POST", "/render?renderKey=topsecret",
       R"(method=POST mux_pattern="" uri="/render?renderKey=REDACTED" status=405 )"
       R"(status_text="Method Not Allowed" duration=)"},
      {"GET", "/elsewhere",
       R"(method=GET mux_pattern="GET /" uri=/elsewhere status=200 status_text=OK duration=)"},
      {"GET", "/empty",
       R"(method=GET mux_pattern="GET /empty" uri=/empty status=0 status_text="" duration=)"},
  };
  for (const auto& c : cases) {
    // A fresh capture per case, so the count of one line below belongs to this request alone.
    LogCapture log;
    ResponseRecorder w;
    Request r(c.method, c.target);
    h(w, r);
    const auto lines = log.Lines("request complete");
    ASSERT_EQ(lines.size(), 1u) << log.Text();
    EXPECT_NE(lines[0].find("level=INFO "), std::string::npos) << lines[0];
    // The expected text stops at "duration=" because the elapsed time varies. The regex below
    // checks its form and, through the closing $, that nothing follows it on the line.
    EXPECT_NE(lines[0].find("msg=\"request complete\" " + c.want), std::string::npos) << lines[0];
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"( duration=[0-9.]+(ns|µs|ms|s)$)"))) << lines[0];
    // Searches all captured text, not just the completion line, so the key may not leak through
    // another record either.
    EXPECT_EQ(log.Text().find("topsecret"), std::string::npos) << log.Text();
    EXPECT_EQ(lines[0].find("trace_id"), std::string::npos) << lines[0];
  }
}

// RequestLogger is used without Recovery here, so the exception must come back to the caller. The
// line still carries 202, which the writer recorded before the throw.
TEST(RequestLogger, LogsWhenTheHandlerThrows) {
  LogCapture log;
  Handler h = RequestLogger([](ResponseWriter& w, Request&) {
    w.WriteHeader(202);
    throw std::runtime_error("boom");
  });
  ResponseRecorder w;
  Request r("GET", "/x");
  EXPECT_THROW(h(w, r), std::runtime_error);
  const auto lines = log.Lines("request complete");
  ASSERT_EQ(lines.size(), 1u) << log.Text();
  EXPECT_NE(lines[0].find("status=202 status_text=Accepted"), std::string::npos) << lines[0];
}

// Sends two requests through one chain. The first throws and must leave a 500, a counter of 1, an
// error record and no duration observation; the second must be served as usual, with the counter
// still at 1.
TEST(Recovery, ThrowingHandlerBecomes500AndTheNextRequestIsServed) {
  const auto m = metrics::NewProgramMetrics();
  const auto& recovered = m->http_recovered_requests_total;
  const auto& durations = m->http_request_duration;
  // Captured by reference, so clearing it later changes the behaviour of the route already built
  // into the chain.
  bool fail = true;
  Handler h = chain(routes({{"GET /boom",
                             [&fail](ResponseWriter& w, Request&) {
                               if (fail) throw std::runtime_error("index out of range");
                               (void)w.Write("fine");
                             }}}),
                    m);
  LogCapture log;

  ResponseRecorder w;
  Request r("GET", "/boom?renderKey=topsecret");
  h(w, r);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "Internal Server Error\n");
  EXPECT_EQ(w.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(recovered.Value(), 1);
  const auto panics = log.Lines("Request panicked");
  ASSERT_EQ(panics.size(), 1u) << log.Text();
  EXPECT_NE(panics[0].find("level=ERROR "), std::string::npos) << panics[0];
  EXPECT_NE(panics[0].find(R"(panic="index out of range" url="/boom?renderKey=REDACTED" method=GET)"),
            std::string::npos)
      << panics[0];
  const auto done = log.Lines("request complete");
  ASSERT_EQ(done.size(), 1u);
  // The client got 500 but this line says 0: the logger runs inside Recovery and logs while the
  // exception passes through, before Recovery writes the error reply to the outer writer.
  EXPECT_NE(done[0].find(R"(status=0 status_text="")"), std::string::npos) << done[0];
  EXPECT_EQ(log.Text().find("topsecret"), std::string::npos);
  // The failed request is not observed.
  EXPECT_EQ(ObservedCount(durations, {{"method", "GET"}, {"path", "GET /boom"}, {"status_code", "0"}}), 0u);

  fail = false;
  ResponseRecorder w2;
  Request r2("GET", "/boom");
  h(w2, r2);
  EXPECT_EQ(w2.status, 200);
  EXPECT_EQ(w2.body, "fine");
  EXPECT_EQ(recovered.Value(), 1);
  EXPECT_EQ(ObservedCount(durations, {{"method", "GET"}, {"path", "GET /boom"}, {"status_code", "200"}}), 1u);
}

// A handler that fails after it started its reply: with a writer that still
// holds the reply (the server's), the client gets a clean 500 and none of the
// half-written body; only a writer that already sent part of it keeps its
// status, with the message appended.
TEST(Recovery, AFailureAfterTheReplyStartedIsNeverSentAsSuccess) {
  const auto m = metrics::NewProgramMetrics();
  Handler h = Recovery(m, [](ResponseWriter& w, Request&) {
    w.Header().set("Content-Type", "image/png");
    w.Header().set("Content-Disposition", "inline");
    (void)w.Write("partial ");
    // An int does not match the std::exception handler in Recovery, so this goes through catch
    // (...) and is reported as "unknown exception".
    throw 42;  // not even an exception class
  });
  struct Case {
    bool already_sent;
    int status;
    std::string body;
  };
  // Held: Reset drops "partial " and its implied 200, so the reply is 500 with the message alone.
  // Sent: the 200 stays and the message is appended to "partial ".
  for (const Case& c :
       {Case{false, 500, "Internal Server Error\n"}, Case{true, 200, "partial Internal Server Error\n"}}) {
    SCOPED_TRACE(c.already_sent ? "sent" : "held");
    LogCapture log;
    ResponseRecorder w;
    w.already_sent = c.already_sent;
    // Must be set before the handler is called, since Recovery copies the header fields on entry
    // and puts that copy back after a successful Reset.
    w.header.set("X-Outer", "kept");  // set by a wrapper outside Recovery
    Request r("GET", "/x");
    h(w, r);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.Get("X-Outer"), "kept");
    if (!c.already_sent) {
      EXPECT_EQ(w.Get("Content-Type"), "text/plain; charset=utf-8");
      // The error reply does not set this field, so its absence shows that the handler's own
      // fields were dropped with the body.
      EXPECT_EQ(w.Get("Content-Disposition"), "");
    }
    const auto panics = log.Lines("Request panicked");
    ASSERT_EQ(panics.size(), 1u);
    EXPECT_NE(panics[0].find(R"(panic="unknown exception")"), std::string::npos) << panics[0];
  }
  // Both rounds share one metrics set, so the counter adds up to 2.
  EXPECT_EQ(m->http_recovered_requests_total.Value(), 2);
}

// The method label follows the request and the path label follows the route: HEAD /ok is served by
// "GET /ok" and observed with method HEAD. The four label sets differ, so each must have been
// observed exactly once.
TEST(RequestMetrics, ObservesMethodPatternAndStatus) {
  const auto m = metrics::NewProgramMetrics();
  const auto& durations = m->http_request_duration;
  Handler h = chain(routes({{"GET /render", writes(429, "busy")}, {"GET /ok", writes(200, "ok")}}), m);
  struct Case {
    std::string method, target;
    std::map<std::string, std::string> labels;
  };
  const Case cases[] = {
      {"GET", "/render?url=x", {{"method", "GET"}, {"path", "GET /render"}, {"status_code", "429"}}},
      {"HEAD", "/ok", {{"method", "HEAD"}, {"path", "GET /ok"}, {"status_code", "200"}}},
      {"POST", "/render", {{"method", "POST"}, {"path", ""}, {"status_code", "405"}}},
      {"BREW", "/render", {{"method", "_OTHER"}, {"path", ""}, {"status_code", "405"}}},
  };
  LogCapture log;
  for (const auto& c : cases) {
    ResponseRecorder w;
    Request r(c.method, c.target);
    h(w, r);
    EXPECT_EQ(ObservedCount(durations, c.labels), 1u) << c.method << " " << c.target;
  }
  // Looks through all series, since the checks above would not notice an extra one carrying the
  // client's raw method name.
  for (const auto& mf : durations.Collect()) {
    for (const auto& series : mf.metric) {
      EXPECT_NE(testing::LabelsOf(series)["method"], "BREW");
    }
  }
}

// Holds two handlers inside the wrapper at once so that the gauge can be read at a known value,
// then lets one return and the other throw to show that both ways out lower it.
TEST(InFlightMetrics, CountsRendersWhileTheyRun) {
  const auto m = metrics::NewProgramMetrics();
  const auto& gauge = m->http_requests_in_flight;
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool release = false;
  Handler h = InFlightMetrics(m, [&](ResponseWriter& w, Request& r) {
    {
      std::unique_lock lock(mu);
      ++entered;
      cv.notify_all();
      // Waiting gives up the mutex, which lets the second handler enter and the test thread see
      // the count. The predicate keeps a handler asleep when it is woken by the other's arrival.
      cv.wait(lock, [&] { return release; });
    }
    if (r.Target() == "/fail") throw std::runtime_error("render failed");
    (void)w.Write("png");
  });
  std::jthread a([&] {
    ResponseRecorder w;
    Request r("GET", "/ok");
    h(w, r);
  });
  std::jthread b([&] {
    ResponseRecorder w;
    Request r("GET", "/fail");
    // The exception has to be caught inside the thread, as one that escapes a thread function ends
    // the whole program.
    EXPECT_THROW(h(w, r), std::runtime_error);
  });
  {
    std::unique_lock lock(mu);
    // The gauge is raised before the handler is called, so once both have entered it must read 2.
    cv.wait(lock, [&] { return entered == 2; });
  }
  // Keep this an EXPECT: an ASSERT would return before release is set, and the jthread destructors
  // would then wait forever for the blocked handlers.
  EXPECT_EQ(gauge.Value(), 2);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Joined before the last reading, because the gauge drops only as each handler leaves the
  // wrapper.
  a.join();
  b.join();
  EXPECT_EQ(gauge.Value(), 0);
}

}  // namespace
}  // namespace pixtrand::api::middleware::testing
