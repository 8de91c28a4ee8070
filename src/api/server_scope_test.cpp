// The request scope as handlers see it, and the shut-down rules.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <filesystem>
#include <future>
#include <latch>
#include <optional>
#include <thread>

#include "api/endpoints/health.h"
#include "api/handler.h"
#include "api/http/error_reply.h"
#include "api/server/listen_and_serve.h"
#include "api/server/router.h"
#include "api/server_test_support.h"
#include "api/testing/running_server.h"
#include "base/defer.h"

namespace pixtrand::api::testing {
namespace {

// A request whose handler waits in a ScopeProbe until its scope ends, on a
// connection of its own to a server of its own.
struct WaitingRequest {
  ScopeProbe probe;
  RunningServer server{probe.handler()};
  Conn conn{server.port};

  // Sends the request; whether its handler started within 5 s.
  bool Started() {
    conn.Send("GET /render HTTP/1.1\r\nHost: x\r\n\r\n");
    return probe.started.get_future().wait_for(5s) == std::future_status::ready;
  }
};

TEST(Server, RequestScopeEndsWhenTheClientGoesAway) {
  WaitingRequest req;
  ASSERT_TRUE(req.Started());
  req.conn.Close();
  auto ended = req.probe.ended.get_future();
  ASSERT_EQ(ended.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(ended.get(), base::Canceled);
}

TEST(Server, RequestScopeEndsWithTheRunScope) {
  WaitingRequest req;
  ASSERT_TRUE(req.Started());
  auto status = req.server.Stop();
  EXPECT_TRUE(status) << status.error().Message();
  auto ended = req.probe.ended.get_future();
  ASSERT_EQ(ended.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(ended.get(), base::Canceled);
  // The reply written after the cancellation still reached the client.
  auto res = req.conn.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 503);
}

TEST(Server, BlockedHandlerDoesNotDelayOtherRequests) {
  std::latch release(1);
  std::promise<void> blocked;
  Router router;
  ASSERT_TRUE(router.Handle("GET /block", [&](ResponseWriter& w, Request&) {
    blocked.set_value();
    release.wait();
    (void)w.Write("unblocked");
  }));
  ASSERT_TRUE(router.Handle("GET /healthz", HandleGetHealthz));
  ListenOptions options;
  options.server.io_threads = 1;  // one I/O thread: handlers must not run on it
  RunningServer s(RouterHandler(std::make_shared<Router>(std::move(router))), options);
  base::Defer unblock([&] { release.count_down(); });

  Conn slow(s.port);
  slow.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(blocked.get_future().wait_for(5s), std::future_status::ready);
  for (int i = 0; i < 3; ++i) {
    // Answered while the handler still blocks (the read gives up after 5 s).
    Conn fast(s.port, 5s);
    fast.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    auto res = fast.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "OK");
  }
  unblock.RunNow();
  auto res = slow.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "unblocked");
}

TEST(Server, ShutdownWhenIdleIsQuickAndClosesIdleConnections) {
  RunningServer s(serviceHandler());
  Conn c(s.port);
  c.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.Read());
  Conn never_sent(s.port);
  auto status = s.Stop();
  EXPECT_TRUE(status) << status.error().Message();
  EXPECT_TRUE(c.ClosedByServer());
  EXPECT_TRUE(never_sent.ClosedByServer());
  // Nothing listens any more.
  asio::io_context ioc;
  tcp::socket probe(ioc);
  beast::error_code ec;
  probe.connect({asio::ip::make_address("127.0.0.1"), s.port}, ec);
  EXPECT_TRUE(ec);
}

TEST(Server, ShutdownWaitsForActiveRequests) {
  std::promise<void> started;
  RunningServer s([&started](ResponseWriter& w, Request&) {
    started.set_value();
    std::this_thread::sleep_for(300ms);  // ignores its scope
    (void)w.Write("finished");
  });
  Conn c(s.port);
  c.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  auto status = s.Stop();
  EXPECT_TRUE(status) << status.error().Message();
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "finished");
  EXPECT_EQ(get(*res, "Connection"), "close");
}

// A connection whose request has not reached its handler holds nothing that
// has run: shut-down closes it at once instead of waiting for it.
TEST(Server, ShutdownDoesNotWaitForRequestsStillArriving) {
  ListenOptions options;
  options.shutdown_timeout = 30s;  // longer than the test may take
  RunningServer s(serviceHandler(), options);
  Conn body(s.port);
  body.Send("POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly part");
  Conn header(s.port);
  header.Send("GET /healthz HTTP/1.1\r\nHo");
  Conn idle(s.port);
  ASSERT_TRUE(idle.Get("/healthz"));
  std::this_thread::sleep_for(100ms);  // let the server read what was sent
  // Success rather than the deadline error shows that nothing was waited for.
  auto status = s.Stop();
  EXPECT_TRUE(status) << status.error().Message();
  EXPECT_EQ(body.ReadToEnd(), "");
  EXPECT_EQ(header.ReadToEnd(), "");
}

// A reply the client does not take keeps its request busy: the shut-down
// reports the deadline, and the connection is closed after it.
TEST(Server, ShutdownReportsTheDeadlineWhenARequestStaysBusy) {
  const std::string big(16 << 20, 'x');  // more than the socket buffers hold
  ListenOptions options;
  options.shutdown_timeout = 300ms;
  std::promise<void> written;
  RunningServer s(
      [&](ResponseWriter& w, Request&) {
        (void)w.Write(big);
        written.set_value();
      },
      options);
  Conn c(s.port);
  c.Socket().set_option(asio::socket_base::receive_buffer_size(4096));
  c.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(written.get_future().wait_for(10s), std::future_status::ready);
  auto status = s.Stop();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), base::DeadlineExceeded);
  EXPECT_LT(c.ReadToEnd().size(), big.size());  // cut off when the server closed
}

// A handler that ignores its ended scope outlives the shut-down: the error
// says so by identity (and still reads as the deadline error), and the
// server is left running. That changes the process, so the case runs in a
// child process of its own.
TEST(ServerDeathTest, AHandlerOutlivingTheShutdownIsReportedByIdentity) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ListenOptions options;
        options.shutdown_timeout = 100ms;
        std::promise<void> started;
        RunningServer s(
            [&started](ResponseWriter&, Request&) {
              started.set_value();
              for (;;) std::this_thread::sleep_for(1s);  // ignores its scope
            },
            options);
        Conn c(s.port);
        c.Send("GET /forever HTTP/1.1\r\nHost: x\r\n\r\n");
        started.get_future().wait();
        const auto status = s.Stop();
        const bool ok = !status && base::Is(status.error(), ErrHandlersStillRunning()) &&
                        base::Is(status.error(), base::DeadlineExceeded) &&
                        status.error().Message() == "context deadline exceeded";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pixtrand::api::testing
