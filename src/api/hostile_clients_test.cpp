// The server against clients that misbehave, on purpose or not: every case
// goes through the real server and the service's request-wide wrappers, and
// afterwards the server still answers and holds no more descriptors or
// threads than before.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "api/endpoints/health.h"
#include "api/http/error_reply.h"
#include "api/middleware/recovery.h"
#include "api/middleware/request_logger.h"
#include "api/middleware/request_metrics.h"
#include "api/middleware/test_support.h"
#include "api/middleware/tracing.h"
#include "api/server/listen_and_serve.h"
#include "api/server/router.h"
#include "api/testing/running_server.h"
#include "base/defer.h"
#include "base/testing/eventually.h"
#include "metrics/catalogue.h"

namespace pixtrand::api {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;
using middleware::testing::LogCapture;
using testing::HeaderOf;
using testing::RawConn;
using testing::RunningServer;

int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

int threadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// The handled requests of one series of m's http_request_duration.
uint64_t observed(const metrics::ProgramMetrics& m, std::string method, std::string path,
                  std::string status) {
  return middleware::testing::ObservedCount(m.http_request_duration,
                                            {{"method", method}, {"path", path}, {"status_code", status}});
}

// The service's request-wide wrappers around a router with the service's
// small routes and a few that misbehave, updating m.
Handler chainWith(std::shared_ptr<Router> router,
                  std::shared_ptr<metrics::ProgramMetrics> m = metrics::NewProgramMetrics()) {
  return middleware::Tracing(middleware::Recovery(
      m, middleware::RequestLogger(middleware::RequestMetrics(m, RouterHandler(std::move(router))))));
}

std::shared_ptr<Router> testRoutes() {
  auto router = std::make_shared<Router>();
  EXPECT_TRUE(router->Handle("GET /", HandleGetGreeting));
  EXPECT_TRUE(router->Handle("GET /healthz", HandleGetHealthz));
  // Fails after it has started its reply: a half-written PNG must never be
  // sent as a success.
  EXPECT_TRUE(router->Handle("GET /half", [](ResponseWriter& w, Request&) {
    w.Header().set(boost::beast::http::field::content_type, "image/png");
    (void)w.Write("\x89PNG\r\n\x1a\n partial");
    throw std::runtime_error("renderer gone");
  }));
  return router;
}

// Adds "GET /block", which counts itself in blocked and returns "done" once
// release opens.
void addBlockingRoute(Router& router, std::latch& release, std::atomic<int>& blocked) {
  ASSERT_TRUE(router.Handle("GET /block", [&](ResponseWriter& w, Request&) {
    ++blocked;
    release.wait();
    (void)w.Write("done");
  }));
}

ListenOptions shortLimits() {
  ListenOptions options;
  options.server.read_header_timeout = 3s;
  options.server.idle_timeout = 1s;
  options.server.body_read_timeout = 1s;
  options.server.idle_thread_keep = 200ms;
  return options;
}

TEST(HostileClients, EachFaultGetsItsAnswerAndTheServerStaysWhole) {
  LogCapture log;
  const auto m = metrics::NewProgramMetrics();
  RunningServer s(chainWith(testRoutes(), m), shortLimits());
  ASSERT_NE(s.port, 0);
  ASSERT_TRUE(RawConn(s.port).Get("/healthz"));  // warmed up
  const int fds_before = openDescriptors();
  const int threads_before = threadCount();

  const std::string host = "Host: x\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status = 0;               // 0: closed without a reply
    bool closes = true;           // the connection closes after the reply
    std::string body = "";        // the whole body, when given
    std::string logged = "";      // in the log lines of the case
    std::string refused_as = "";  // counted as refused with this status
    bool then_idle = false;       // after the reply, the client stays silent
  };
  const Case cases[] = {
      {.name = "a header field of 64 KiB",
       .request = "GET / HTTP/1.1\r\n" + host + "X: " + std::string(65534, 'a') + "\r\n\r\n",
       .status = 431,
       .logged = "method=GET mux_pattern=\"\" uri=/ status=431",
       .refused_as = "431"},
      {.name = "a header beyond the limit",
       .request = "GET /healthz HTTP/1.1\r\n" + host + "X: " + std::string((1 << 20) + 100, 'a'),
       .status = 431},
      {.name = "no Host",
       .request = "GET /healthz HTTP/1.1\r\n\r\n",
       .status = 400,
       .logged = "uri=/healthz status=400 status_text=\"Bad Request\"",
       .refused_as = "400"},
      {.name = "two Hosts", .request = "GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", .status = 400},
      {.name = "HTTP/2.0 in a request line",
       .request = "GET /healthz HTTP/2.0\r\n" + host + "\r\n",
       .status = 505,
       .logged = "uri=/healthz status=505",
       .refused_as = "505"},
      {.name = "no request line", .request = "NOT HTTP AT ALL\r\n\r\n", .status = 400},
      {.name = "a malformed escape in the path",
       .request = "GET /bad%zz HTTP/1.1\r\n" + host + "\r\n",
       .status = 400,
       .logged = "uri=/bad%zz status=400"},
      {.name = "a malformed escape in the query",
       .request = "GET /healthz?a=%zz HTTP/1.1\r\n" + host + "\r\n",
       .status = 200,
       .closes = false,
       .body = "OK",
       .logged = "mux_pattern=\"GET /healthz\" uri=\"/healthz?a=%zz\" status=200"},
      {.name = "OPTIONS *",
       .request = "OPTIONS * HTTP/1.1\r\n" + host + "\r\n",
       .status = 405,
       .closes = false,
       .logged = "method=OPTIONS mux_pattern=\"\" uri=* status=405"},
      {.name = "the asterisk with another method",
       .request = "GET * HTTP/1.1\r\n" + host + "\r\n",
       .status = 400},
      // A body framed in a way this server cannot read for sure: what
      // follows must never be taken for a request of its own.
      {.name = "Transfer-Encoding gzip",
       .request = "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\nGET /healthz HTTP/1.1\r\n" +
                  host + "\r\n",
       .status = 400},
      {.name = "chunked before another coding",
       .request = "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
       .status = 400},
      {.name = "chunked twice",
       .request =
           "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       .status = 400},
      {.name = "Content-Length and Transfer-Encoding",
       .request =
           "POST / HTTP/1.1\r\n" + host +
           "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /healthz HTTP/1.1\r\n" +
           host + "\r\n",
       .status = 400},
      {.name = "Transfer-Encoding in HTTP/1.0",
       .request = "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       .status = 400},
      {.name = "a handler that fails half-way",
       .request = "GET /half HTTP/1.1\r\n" + host + "\r\n",
       .status = 500,
       .closes = false,
       .body = "Internal Server Error\n",
       .logged = "msg=\"Request panicked\""},
      {.name = "a body that stalls",
       .request = "POST / HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\nabc"},
      {.name = "a header that stalls", .request = "GET /healthz HTTP/1.1\r\n" + host},
      {.name = "a keep-alive connection that stays silent",
       .request = "GET /healthz HTTP/1.1\r\n" + host + "\r\n",
       .status = 200,
       .closes = false,
       .then_idle = true},
      // Format characters would let the path rewrite how the log line reads.
      {.name = "a right-to-left override in the path",
       .request = "GET /invoice\xe2\x80\xaegpj.exe HTTP/1.1\r\n" + host + "\r\n",
       .status = 200,
       .closes = false,
       .logged = "uri=\"/invoice\\u202egpj.exe\""},
  };
  // One case on a connection of its own; the connection is gone afterwards.
  auto run = [&](const Case& c) {
    const std::size_t log_from = log.Text().size();
    const uint64_t refused_before = c.refused_as.empty() ? 0 : observed(*m, "GET", "", c.refused_as);
    RawConn conn(s.port);
    ASSERT_TRUE(conn.Connected());
    conn.Send(c.request);
    if (c.status == 0) {
      EXPECT_EQ(conn.ReadToEnd(), "");  // closed once its limit passed, unanswered
      return;
    }
    auto reply = conn.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result_int(), c.status);
    if (!c.body.empty()) EXPECT_EQ(reply->body(), c.body);
    if (c.status >= 400) EXPECT_EQ(HeaderOf(*reply, "Content-Type"), "text/plain; charset=utf-8");
    if (c.status == 405) EXPECT_EQ(HeaderOf(*reply, "Allow"), "GET, HEAD");
    if (c.closes) {
      EXPECT_EQ(HeaderOf(*reply, "Connection"), "close");
      EXPECT_EQ(conn.ReadToEnd(), "");  // nothing after the one reply
    } else if (c.then_idle) {
      EXPECT_TRUE(conn.ClosedByServer(10s));
    } else {
      ASSERT_TRUE(conn.Get("/healthz")) << "the connection serves the next request";
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(Eventually([&] { return log.Text().find(c.logged, log_from) != std::string::npos; }))
          << log.Text().substr(log_from);
    }
    if (!c.refused_as.empty()) EXPECT_EQ(observed(*m, "GET", "", c.refused_as), refused_before + 1);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
    EXPECT_TRUE(Eventually([&] { return openDescriptors() <= fds_before; }))
        << openDescriptors() << " descriptors open, " << fds_before << " before";
  }

  auto healthz = RawConn(s.port).Get("/healthz");
  ASSERT_TRUE(healthz);
  EXPECT_EQ(healthz->body(), "OK");
  EXPECT_TRUE(Eventually([&] { return threadCount() <= threads_before; }))
      << threadCount() << " threads, " << threads_before << " before";
}

// Handlers that block hold their threads; beyond the bound on handler
// threads, the requests get 503 at once instead of a thread or a hang.
TEST(HostileClients, BlockingHandlersMeetTheThreadBound) {
  std::latch release(1);
  std::atomic<int> blocked{0};
  auto router = testRoutes();
  addBlockingRoute(*router, release, blocked);
  ListenOptions options = shortLimits();
  options.server.io_threads = 2;
  options.server.max_threads = 5;  // three handlers at most
  RunningServer s(chainWith(router), options);
  base::Defer unblock([&] { release.count_down(); });

  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConn>(s.port));
    held.back()->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(Eventually([&] { return blocked.load() == 3; }));
  for (const char* target : {"/block", "/healthz"}) {
    RawConn refused(s.port);
    auto reply = refused.Get(target);
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->result_int(), 503) << target;
    EXPECT_EQ(reply->body(), "Service Unavailable\n");
  }
  unblock.RunNow();
  for (auto& conn : held) {
    auto reply = conn->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body(), "done");
  }
  // The threads take requests again once their handlers have returned.
  EXPECT_TRUE(Eventually([&] {
    const auto r = RawConn(s.port).Get("/healthz");
    return r && r->result_int() == 200;
  }));
}

// A thread that cannot be started (as under a container's pids limit) costs
// a 503, never the process.
TEST(HostileClients, AThreadThatCannotStartMeans503) {
  LogCapture log;
  std::latch release(1);
  std::atomic<int> blocked{0};
  std::atomic<int> started{0};
  auto router = testRoutes();
  addBlockingRoute(*router, release, blocked);
  ListenOptions options = shortLimits();
  options.server.io_threads = 2;
  // The first handler thread starts; no other can.
  options.server.start_thread = [&started](std::function<void()> body) {
    if (started.fetch_add(1) >= 1) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread creation failed");
    }
    return std::jthread(std::move(body));
  };
  RunningServer s(chainWith(router), options);
  ASSERT_NE(s.port, 0);
  base::Defer unblock([&] { release.count_down(); });

  RawConn first(s.port);
  first.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(Eventually([&] { return blocked.load() == 1; }));
  // The one handler thread is held and no other starts: the next request is
  // refused as soon as the start fails, and the failure is on record.
  RawConn second(s.port);
  auto reply = second.Get("/block");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result_int(), 503);
  EXPECT_GE(started.load(), 2);
  EXPECT_NE(log.Text().find("cannot start a handler thread"), std::string::npos) << log.Text();
  unblock.RunNow();
  ASSERT_TRUE(first.Read());
  // Once its handler has returned, the one thread takes requests again (its
  // reply may reach the client a moment before the thread is free).
  EXPECT_TRUE(Eventually([&] {
    const auto r = RawConn(s.port).Get("/healthz");
    return r && r->result_int() == 200;
  }));
}

}  // namespace
}  // namespace pixtrand::api
