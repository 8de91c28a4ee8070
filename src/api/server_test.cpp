#include "api/server.h"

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

#include "api/endpoints.h"
#include "api/error_reply.h"
#include "api/handler.h"
#include "api/router.h"
#include "api/testing/running_server.h"
#include "base/defer.h"

namespace pixtrand::api {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using testing::HeaderOf;
using testing::RunningServer;
using Conn = testing::RawConn;

// An absent header comes back as "", so comparing with "" is how the tests assert that a header
// was not sent.
std::string get(const testing::Reply& res, std::string_view name) { return HeaderOf(res, name); }

// Builds the handler from default configurations. The check is an EXPECT because gtest's ASSERT
// macros return without a value, which a function returning a Handler does not allow.
Handler serviceHandler() {
  auto h = NewHandler(config::ServerConfig{}, config::RateLimitConfig{});
  EXPECT_TRUE(h);
  return *h;
}

TEST(Server, RepliesWithLengthSniffedTypeAndDate) {
  RunningServer s(serviceHandler());
  // Port 0 stands for a server that never got to listen; going on would only produce confusing
  // connection errors.
  ASSERT_NE(s.port, 0);
  Conn c(s.port);
  c.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200);
  EXPECT_EQ(res->body(), "OK");
  EXPECT_EQ(get(*res, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(get(*res, "Content-Length"), "2");
  EXPECT_TRUE(get(*res, "Date").ends_with(" GMT"));
  // Persistence is the default in HTTP/1.1, so a reply that keeps the connection open carries no
  // Connection header.
  EXPECT_EQ(get(*res, "Connection"), "");

  // HEAD: the same headers, no body bytes at all.
  c.Send("HEAD /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The raw bytes are read here because a parser could hide stray body bytes. Reading to the end
  // returns since the request asked for the connection to be closed.
  const std::string raw = c.ReadToEnd();
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
  EXPECT_NE(raw.find("Content-Length: 2\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos) << raw;
  // The blank line that ends the header must be the last thing sent; had the body been written,
  // the text would end in "OK" instead.
  EXPECT_TRUE(raw.ends_with("\r\n\r\n")) << raw;
}

TEST(Server, RouteTableOverTheWire) {
  RunningServer s(serviceHandler());
  Conn c(s.port);
  // A path without a route of its own gets the greeting with status 200, not a 404.
  c.Send("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
  auto greeting = c.Read();
  ASSERT_TRUE(greeting);
  EXPECT_EQ(greeting->result_int(), 200);
  EXPECT_EQ(greeting->body(), kGreeting);
  EXPECT_EQ(get(*greeting, "Content-Type"), "text/plain; charset=utf-8");

  // The three body bytes must be consumed even though the method is refused, or "abc" would be
  // taken for the start of the next request on this connection.
  c.Send("POST /render HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  auto refused = c.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result_int(), 405);
  EXPECT_EQ(get(*refused, "Allow"), "GET, HEAD");
  EXPECT_EQ(refused->body(), "Method Not Allowed\n");
  EXPECT_EQ(get(*refused, "X-Content-Type-Options"), "nosniff");

  // The doubled slash is cleaned by a redirect, and the query must survive it: "//healthz?x=1"
  // becomes "/healthz?x=1".
  c.Send("GET //healthz?x=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto moved = c.Read();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->result_int(), 301);
  EXPECT_EQ(get(*moved, "Location"), "/healthz?x=1");
}

TEST(Server, StatusHeaderAndBodyRules) {
  Router router;
  // The lambda returns void, so ASSERT_TRUE compiles in it, but a failure leaves only the lambda
  // and not the test.
  auto add = [&router](const char* pattern, Handler h) { ASSERT_TRUE(router.Handle(pattern, std::move(h))); };
  add("GET /nothing", [](ResponseWriter&, Request&) {});
  add("GET /late-header", [](ResponseWriter& w, Request&) {
    // Header changes count until the first Write, which fixes status 200 and the header. X-Late
    // and the 500 come after it and must leave no trace in the reply.
    w.Header().set("X-Early", "1");
    (void)w.Write("body");
    w.Header().set("X-Late", "1");
    w.WriteHeader(500);
  });
  add("GET /no-content", [](ResponseWriter& w, Request&) {
    w.WriteHeader(204);
    // A 204 reply cannot have a body, so the writer has to report the write as failed rather than
    // drop it silently.
    EXPECT_FALSE(w.Write("x"));
  });
  add("GET /html", [](ResponseWriter& w, Request&) { (void)w.Write("<!DOCTYPE html><p>hi</p>"); });
  add("GET /typed", [](ResponseWriter& w, Request&) {
    w.Header().set(http::field::content_type, "application/json");
    // A deliberately wrong length: sent as it is, it would leave the client waiting for 997 bytes
    // that never come after the two of "{}".
    w.Header().set(http::field::content_length, "999");
    (void)w.Write("{}");
  });
  add("GET /newline", [](ResponseWriter& w, Request&) {
    // Tries to smuggle a second header line in through a value. CR and LF each turn into one
    // space, hence the two spaces in the expected "a  Set-Cookie: b".
    w.Header().set("X-Injected", "a\r\nSet-Cookie: b");
    (void)w.Write("x");
  });
  // The router is moved into shared ownership here, so every route has to be registered before
  // this line.
  RunningServer s(RouterHandler(std::make_shared<Router>(std::move(router))));
  Conn c(s.port);

  c.Send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  auto nothing = c.Read();
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->result_int(), 200);
  EXPECT_EQ(get(*nothing, "Content-Length"), "0");
  EXPECT_EQ(get(*nothing, "Content-Type"), "");

  c.Send("GET /late-header HTTP/1.1\r\nHost: x\r\n\r\n");
  auto late = c.Read();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->result_int(), 200);  // the first status wins
  EXPECT_EQ(get(*late, "X-Early"), "1");
  EXPECT_EQ(get(*late, "X-Late"), "");
  EXPECT_EQ(late->body(), "body");

  c.Send("GET /no-content HTTP/1.1\r\nHost: x\r\n\r\n");
  auto empty = c.Read();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->result_int(), 204);
  // HTTP forbids Content-Length in a 204 reply, unlike the empty 200 reply above, which states
  // "0".
  EXPECT_EQ(get(*empty, "Content-Length"), "");

  c.Send("GET /html HTTP/1.1\r\nHost: x\r\n\r\n");
  auto html = c.Read();
  ASSERT_TRUE(html);
  EXPECT_EQ(get(*html, "Content-Type"), "text/html; charset=utf-8");

  c.Send("GET /typed HTTP/1.1\r\nHost: x\r\n\r\n");
  auto typed = c.Read();
  ASSERT_TRUE(typed);
  EXPECT_EQ(get(*typed, "Content-Type"), "application/json");
  EXPECT_EQ(get(*typed, "Content-Length"), "2");  // the body's real length
  EXPECT_EQ(typed->body(), "{}");

  c.Send("GET /newline HTTP/1.1\r\nHost: x\r\n\r\n");
  auto injected = c.Read();
  ASSERT_TRUE(injected);
  EXPECT_EQ(get(*injected, "X-Injected"), "a  Set-Cookie: b");
  EXPECT_EQ(get(*injected, "Set-Cookie"), "");
}

// The handler flattens what it sees into one string separated by "|", so that a single comparison
// covers method, target, path, query, header, pattern, peer address and scope state.
TEST(Server, RequestAsTheHandlerSeesIt) {
  std::promise<std::string> seen;
  Router router;
  ASSERT_TRUE(router.Handle("GET /render", [&seen](ResponseWriter& w, Request& r) {
    // Query() is kept in a local so that the entry found in it stays valid while the string is
    // built.
    auto q = r.Query();
    std::string out = std::string(r.Method()) + "|" + std::string(r.Target()) + "|" + r.Path() + "|" +
                      (*q.find("url")).value + "|" + std::string(r.Header()["Accept-Language"]) + "|" +
                      r.Pattern() + "|" +
                      (r.RemoteAddr().starts_with("127.0.0.1:") ? "remote" : r.RemoteAddr()) + "|" +
                      (r.Context().Done() ? "done" : "live");
    seen.set_value(out);
    (void)w.Write("ok");
  }));
  RunningServer s(RouterHandler(std::make_shared<Router>(std::move(router))));
  Conn c(s.port);
  c.Send("GET /render?url=http%3A%2F%2Fa%2Fb+c HTTP/1.1\r\nHost: x\r\nAccept-Language: de\r\n\r\n");
  ASSERT_TRUE(c.Read());
  // The target stays as sent while the query value is decoded: "%3A%2F%2F" gives "://", "%2F"
  // gives "/" and "+" gives a space.
  EXPECT_EQ(seen.get_future().get(),
            "GET|/render?url=http%3A%2F%2Fa%2Fb+c|/render|http://a/b c|de|GET /render|remote|live");
}

TEST(Server, KeepAlivePipeliningAndHTTP10) {
  RunningServer s([](ResponseWriter& w, Request& r) { (void)w.Write(r.Path()); });
  {
    Conn c(s.port);
    // Three pipelined requests in one write; replies come in order.
    c.Send(
        "GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n\r\nHEAD /three "
        "HTTP/1.1\r\nHost: x\r\n\r\n");
    auto one = c.Read();
    auto two = c.Read();
    auto three = c.Read(true);
    ASSERT_TRUE(one && two && three);
    EXPECT_EQ(one->body(), "/one");
    EXPECT_EQ(two->body(), "/two");
    // The path "/three" has 6 characters. The reply to HEAD announces that length without sending
    // the bytes.
    EXPECT_EQ(get(*three, "Content-Length"), "6");
    // The connection stays usable after an idle moment.
    std::this_thread::sleep_for(50ms);
    c.Send("GET /four HTTP/1.1\r\nHost: x\r\n\r\n");
    auto four = c.Read();
    ASSERT_TRUE(four);
    EXPECT_EQ(four->body(), "/four");
  }
  {
    Conn c(s.port);
    // HTTP/1.0 needs no Host header, and without a keep-alive request the connection ends after
    // one reply.
    c.Send("GET /old HTTP/1.0\r\n\r\n");
    const std::string raw = c.ReadToEnd();  // the server closes
    EXPECT_TRUE(raw.starts_with("HTTP/1.0 200 OK\r\n")) << raw;
    EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos) << raw;
    EXPECT_TRUE(raw.ends_with("\r\n\r\n/old")) << raw;
  }
  {
    Conn c(s.port);
    c.Send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto a = c.Read();
    ASSERT_TRUE(a);
    // An HTTP/1.0 client assumes that the connection closes, so the server has to confirm
    // keep-alive explicitly; request /b then proves that the connection really stayed open.
    EXPECT_EQ(get(*a, "Connection"), "keep-alive");
    c.Send("GET /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto b = c.Read();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->body(), "/b");
  }
}

TEST(Server, RequestBodiesAreReadAndDropped) {
  ListenOptions options;
  // The limit lies between the bodies used below: 5, 3 and 10 bytes fit, 5000 do not.
  options.server.max_body_bytes = 1000;
  RunningServer s([](ResponseWriter& w, Request& r) { (void)w.Write(r.Path()); }, options);
  Conn c(s.port);
  // All three requests are sent before any reply is read. If the server left part of a body
  // behind, such as "hello" or the final chunk, it would be parsed as the next request line and
  // the order of replies would break.
  c.Send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  c.Send("POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  c.Send("GET /c HTTP/1.1\r\nHost: x\r\n\r\n");
  for (const char* want : {"/a", "/b", "/c"}) {
    auto res = c.Read();
    ASSERT_TRUE(res) << want;
    EXPECT_EQ(res->body(), want);
  }
  // A client waiting for "100 Continue" gets the reply instead; the body is
  // never read and the connection closes.
  {
    Conn e(s.port);
    e.Send("POST /expect HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
    auto res = e.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "/expect");
    // The 10 bytes are within the limit, yet the connection cannot be reused: the client may or
    // may not still send them, so the server could not tell where the next request begins.
    EXPECT_EQ(get(*res, "Connection"), "close");
  }
  // A body over the limit is not read: the reply closes the connection.
  c.Send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(100, 'x'));
  // Only 100 of the announced 5000 bytes were sent, so getting a reply at all shows that the
  // server goes by the stated length and does not wait for the rest.
  auto big = c.Read();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body(), "/big");
  EXPECT_EQ(get(*big, "Connection"), "close");
  EXPECT_TRUE(c.ClosedByServer());
}

TEST(Server, LargeRepliesAndAFailingHandler) {
  // 8 MiB, far more than one socket write usually takes, so the reply has to go out in several
  // pieces.
  const std::string big(8 << 20, 'p');
  Router router;
  ASSERT_TRUE(router.Handle("GET /big", [&big](ResponseWriter& w, Request&) {
    w.Header().set(http::field::content_type, "image/png");
    (void)w.Write(big);
  }));
  ASSERT_TRUE(
      router.Handle("GET /throw", [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(router.Handle("GET /healthz", HandleGetHealthz));
  RunningServer s(RouterHandler(std::make_shared<Router>(std::move(router))));
  {
    Conn c(s.port);
    // The second request is already waiting while the big reply is being sent; its answer must
    // follow the last byte of the first and not mix with it.
    c.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    auto res = c.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body().size(), big.size());
    EXPECT_EQ(res->body(), big);
    auto next = c.Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body(), "OK");
  }
  {
    // A failure that escapes the handler ends that connection, not the server.
    Conn c(s.port);
    c.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
    // No byte is sent, not even an error status: the client sees just the end of the connection.
    EXPECT_EQ(c.ReadToEnd(), "");
    Conn again(s.port);
    again.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    auto res = again.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "OK");
  }
}

TEST(Server, ReadHeaderAndIdleLimits) {
  ListenOptions options;
  // The two limits are far enough apart for the 800 ms pause below to fall between them: longer
  // than the header limit, shorter than the idle one.
  options.server.read_header_timeout = 500ms;
  options.server.idle_timeout = 2s;
  RunningServer s(serviceHandler(), options);
  {
    // A header that does not finish in time: closed without a reply.
    Conn c(s.port);
    c.Send("GET /healthz HTTP/1.1\r\nHost");
    EXPECT_TRUE(c.ClosedByServer(5s));
  }
  {
    // A keep-alive connection may wait for its next request past the header
    // limit, and is closed once it has waited longer than the idle limit.
    Conn c(s.port);
    c.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(c.Read());
    std::this_thread::sleep_for(800ms);
    c.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    auto again = c.Read();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body(), "OK");
    // Nothing more is sent, so the 2 s idle limit must close the connection; the 10 s only bound
    // how long the test waits.
    EXPECT_TRUE(c.ClosedByServer(10s));
  }
  {
    // A later request's header has the read-header limit, from its first
    // bytes.
    Conn c(s.port);
    c.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(c.Read());
    // One header line without the closing blank line. These bytes end the idle wait, so from here
    // the 500 ms limit applies instead of the 2 s one.
    c.Send("GET /healthz HTTP/1.1\r\n");
    EXPECT_TRUE(c.ClosedByServer(5s));
  }
}

// What a handler learns about its request scope.
struct ScopeProbe {
  // A promise can be set only once, so one probe serves a single request; a second would throw
  // inside the handler.
  std::promise<void> started;
  std::promise<base::Error> ended;  // the scope's error once it ended
  // The returned handler keeps a pointer to this probe, which must therefore outlive the server.
  Handler handler() {
    return [this](ResponseWriter& w, Request& r) {
      started.set_value();
      // Returns when the scope ends or after 10 s, so a scope that is never cancelled cannot hang
      // the test run. The error is recorded in either case.
      r.Context().WaitFor(10s);
      ended.set_value(r.Context().Err());
      Error(w, "cancelled", 503);
    };
  }
};

TEST(Server, RequestScopeEndsWhenTheClientGoesAway) {
  ScopeProbe probe;
  RunningServer s(probe.handler());
  Conn c(s.port);
  c.Send("GET /render HTTP/1.1\r\nHost: x\r\n\r\n");
  // Closing before the handler has started would test a dropped connection instead of the
  // cancelling of a running request.
  ASSERT_EQ(probe.started.get_future().wait_for(5s), std::future_status::ready);
  c.Close();
  auto ended = probe.ended.get_future();
  // The wait is much shorter than the probe's own 10 s, so the test passes only if the scope was
  // really cancelled and not because the probe gave up.
  ASSERT_EQ(ended.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(ended.get(), base::Canceled);
}

TEST(Server, RequestScopeEndsWithTheRunScope) {
  ScopeProbe probe;
  RunningServer s(probe.handler());
  Conn c(s.port);
  c.Send("GET /render HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(probe.started.get_future().wait_for(5s), std::future_status::ready);
  auto status = s.Stop();
  EXPECT_TRUE(status) << status.error().Message();
  auto ended = probe.ended.get_future();
  // No waiting is allowed: the graceful shut-down returns only after the active request is
  // finished, so the error must already be there.
  ASSERT_EQ(ended.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(ended.get(), base::Canceled);
  // The reply written after the cancellation still reached the client.
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 503);
}

TEST(Server, BlockedHandlerDoesNotDelayOtherRequests) {
  // Declared before the server, because the blocked handler still uses the latch until the server
  // has ended.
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
  // Destroyed before the server, so that when an ASSERT leaves the test early the handler is
  // released first; otherwise the server's shut-down would find it blocked for good.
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
  // The blocked request was only delayed, not lost: once released, its reply must still arrive on
  // the first connection.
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
  // A connection on which no byte was ever sent, as opposed to c, which idles between requests;
  // both must be closed.
  Conn never_sent(s.port);
  auto status = s.Stop();
  EXPECT_TRUE(status) << status.error().Message();
  EXPECT_TRUE(c.ClosedByServer());
  EXPECT_TRUE(never_sent.ClosedByServer());
  // Nothing listens any more.
  asio::io_context ioc;
  tcp::socket probe(ioc);
  beast::error_code ec;
  // The connection attempt has to fail, which shows that the listening socket is gone and not
  // merely left unserved.
  probe.connect({asio::ip::make_address("127.0.0.1"), s.port}, ec);
  EXPECT_TRUE(ec);
}

TEST(Server, ShutdownWaitsForActiveRequests) {
  std::promise<void> started;
  RunningServer s([&started](ResponseWriter& w, Request&) {
    started.set_value();
    // At 300 ms the handler stays well within the default shut-down time of 5 s, so the stop
    // succeeds by waiting for it.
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
  // The client did not ask for this; the server announces it because it is shutting down.
  EXPECT_EQ(get(*res, "Connection"), "close");
}

// A connection whose request has not reached its handler holds nothing that
// has run: shut-down closes it at once instead of waiting for it.
TEST(Server, ShutdownDoesNotWaitForRequestsStillArriving) {
  ListenOptions options;
  // If the shut-down did wait for one of these connections, it would end with the deadline error
  // after 30 s.
  options.shutdown_timeout = 30s;  // longer than the test may take
  RunningServer s(serviceHandler(), options);
  Conn body(s.port);
  // Announces 100 body bytes and sends 9, so the request stays short of its handler.
  body.Send("POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly part");
  Conn header(s.port);
  header.Send("GET /healthz HTTP/1.1\r\nHo");
  Conn idle(s.port);
  // Completes one request first, so that this connection is in the keep-alive wait.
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
        // Reached although the client has read nothing, since Write only buffers. The handler has
        // therefore returned, and what keeps the request busy is the sending of the reply.
        written.set_value();
      },
      options);
  Conn c(s.port);
  // A small receive buffer makes the server's sending stall early, as the client does not read
  // until after the stop.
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
  // The "threadsafe" style starts the test program afresh for the child instead of only forking,
  // which matters in a process that has already run threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 0 only if the error is ErrHandlersStillRunning, wraps DeadlineExceeded
  // and has its text. It leaves through std::_Exit, which runs no destructors, so nothing is torn
  // down under the handler that is still looping.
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

// --- TLS ---------------------------------------------------------------------

class TempDir {
 public:
  TempDir() {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the XXXXXX in
    // place.
    char tmpl[] = "/tmp/api_test_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  // Removes the directory with everything in it, so a test must not need the files after its
  // TempDir has gone.
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A self-signed certificate for localhost and its key, as PEM files.
void writeKeyPair(const std::string& cert_file, const std::string& key_file) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  // A failed ASSERT here ends only this function; the calling test goes on without the files.
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from now for 86400 seconds, which is one day.
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  // The name belongs to the certificate: it is changed in place and must not be freed separately.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                             -1, -1, 0);
  // Issuer and subject being equal is what makes the certificate self-signed.
  X509_set_issuer_name(cert, name);
  // Signing has to come after every field is set, since the signature covers them. The result is
  // the signature's length, 0 on failure.
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  FILE* f = std::fopen(cert_file.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen(key_file.c_str(), "w");
  // No cipher and no password: the key is written unencrypted, so the server can load it without a
  // prompt.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// GET path over HTTPS with the client's highest protocol version capped;
// the reply, or nothing when the handshake or the exchange failed.
std::optional<http::response<http::string_body>> httpsGet(uint16_t port, std::string_view path,
                                                          int max_version = TLS1_3_VERSION) {
  // Never run: the calls below are all synchronous and need the io_context only to construct the
  // stream.
  asio::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  // The certificate is self-signed, so checking it would fail every handshake.
  ctx.set_verify_mode(ssl::verify_none);
  SSL_CTX_set_max_proto_version(ctx.native_handle(), max_version);
  ssl::stream<tcp::socket> stream(ioc, ctx);
  beast::error_code ec;
  stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return std::nullopt;
  timeval tv{5, 0};
  ::setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // A protocol version that the server refuses shows up here as an error, and the caller gets
  // nothing.
  stream.handshake(ssl::stream_base::client, ec);
  if (ec) return std::nullopt;
  http::request<http::empty_body> req(http::verb::get, path, 11);
  req.set(http::field::host, "localhost");
  http::write(stream, req, ec);
  if (ec) return std::nullopt;
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res, ec);
  if (ec) return std::nullopt;
  return res;
}

TEST(Server, ServesHTTPSWithTheMinimumVersion) {
  TempDir dir;
  writeKeyPair(dir.File("cert.pem"), dir.File("key.pem"));
  config::ServerConfig cfg;
  cfg.CertificateFile = dir.File("cert.pem");
  cfg.KeyFile = dir.File("key.pem");
  {
    // Raising the minimum needs a server of its own, so each version gets a block whose end stops
    // the server.
    cfg.MinTLSVersion = config::TLSVersion("1.2");
    RunningServer s(serviceHandler(), {}, cfg);
    ASSERT_NE(s.port, 0) << s.Result().error().Message();
    auto tls12 = httpsGet(s.port, "/healthz", TLS1_2_VERSION);
    ASSERT_TRUE(tls12);
    EXPECT_EQ(tls12->body(), "OK");
    // Plain HTTP on the HTTPS port gets no HTTP reply.
    Conn plain(s.port);
    plain.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    // A TLS server may answer the unexpected bytes with an alert, so the test does not insist on
    // an empty answer.
    EXPECT_FALSE(plain.ReadToEnd().starts_with("HTTP/1.1 200"));
  }
  {
    cfg.MinTLSVersion = config::TLSVersion("1.3");
    RunningServer s(serviceHandler(), {}, cfg);
    ASSERT_NE(s.port, 0) << s.Result().error().Message();
    auto tls13 = httpsGet(s.port, "/nowhere");
    ASSERT_TRUE(tls13);
    EXPECT_EQ(tls13->body(), kGreeting);
    // The same server has just answered over TLS 1.3, so these failures come from the capped
    // version and not from a broken set-up.
    EXPECT_FALSE(httpsGet(s.port, "/healthz", TLS1_2_VERSION));
    EXPECT_FALSE(httpsGet(s.port, "/healthz", TLS1_1_VERSION));
  }
}

TEST(Server, HTTPSLargeReply) {
  TempDir dir;
  writeKeyPair(dir.File("cert.pem"), dir.File("key.pem"));
  config::ServerConfig cfg;
  cfg.CertificateFile = dir.File("cert.pem");
  cfg.KeyFile = dir.File("key.pem");
  cfg.MinTLSVersion = config::TLSVersion("1.2");
  // 4 MiB: a TLS record carries at most 16 KiB, so the reply spans at least 256 records.
  const std::string big(4 << 20, 'p');
  RunningServer s([&big](ResponseWriter& w, Request&) { (void)w.Write(big); }, {}, cfg);
  ASSERT_NE(s.port, 0);
  auto res = httpsGet(s.port, "/big");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), big);
}

TEST(Server, HTTPSRequestScopeEndsWhenTheClientGoesAway) {
  TempDir dir;
  writeKeyPair(dir.File("cert.pem"), dir.File("key.pem"));
  config::ServerConfig cfg;
  cfg.CertificateFile = dir.File("cert.pem");
  cfg.KeyFile = dir.File("key.pem");
  cfg.MinTLSVersion = config::TLSVersion("1.2");
  ScopeProbe probe;
  RunningServer s(probe.handler(), {}, cfg);
  ASSERT_NE(s.port, 0);
  {
    asio::io_context ioc;
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_none);
    ssl::stream<tcp::socket> stream(ioc, ctx);
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), s.port});
    stream.handshake(ssl::stream_base::client);
    http::request<http::empty_body> req(http::verb::get, "/render", 11);
    req.set(http::field::host, "localhost");
    http::write(stream, req);
    ASSERT_EQ(probe.started.get_future().wait_for(5s), std::future_status::ready);
  }  // the client closes
  // The block ended without a TLS shut-down, so the server has to notice the bare closing of the
  // TCP connection while the handler runs.
  auto ended = probe.ended.get_future();
  ASSERT_EQ(ended.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(ended.get(), base::Canceled);
}

// --- start-up ----------------------------------------------------------------

TEST(ListenAndServe, StartUpErrors) {
  TempDir dir;
  writeKeyPair(dir.File("cert.pem"), dir.File("key.pem"));
  // A second pair, so that a valid certificate can be combined with a valid key that does not
  // belong to it.
  writeKeyPair(dir.File("other.pem"), dir.File("other-key.pem"));
  asio::io_context ioc;
  // Holds a port chosen by the system for the whole test, which makes binding to it fail in the
  // first case.
  tcp::acceptor taken(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string taken_addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());

  struct Case {
    std::string addr, cert, key, min_version;
    // Only the start is compared, because the text that follows may come from the system or the
    // TLS library.
    std::string prefix;  // the error starts with it
  };
  // Cases with no certificate stop at the address. The TLS cases use a usable address, so the only
  // thing wrong is the files or the version; passing cert.pem as the key covers a readable PEM
  // file that holds no private key.
  const Case cases[] = {
      {taken_addr, "", "", "",
       "failed to listen on \"" + taken_addr + "\": listen tcp " + taken_addr + ": bind: "},
      {"127.0.0.1", "", "", "",
       "failed to listen on \"127.0.0.1\": address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "", "", "",
       "failed to listen on \"127.0.0.1:99999\": address 127.0.0.1:99999: invalid port"},
      {"no.such.host.invalid:80", "", "", "", "failed to listen on \"no.such.host.invalid:80\": listen tcp "},
      {"127.0.0.1:0", dir.File("cert.pem"), "", "1.2", "no key file provided, but certificate file provided"},
      {"127.0.0.1:0", dir.File("missing.pem"), dir.File("key.pem"), "1.2",
       "failed to load TLS key pair: open " + dir.File("missing.pem") + ": No such file or directory"},
      {"127.0.0.1:0", dir.File("cert.pem"), dir.File("other-key.pem"), "1.2",
       "failed to load TLS key pair: read private key " + dir.File("other-key.pem") + ": "},
      {"127.0.0.1:0", dir.File("cert.pem"), dir.File("cert.pem"), "1.2", "failed to load TLS key pair: "},
      {"127.0.0.1:0", dir.File("cert.pem"), dir.File("key.pem"), "1.4",
       "invalid minimum TLS version: unknown TLS version: 1.4"},
  };
  for (const auto& c : cases) {
    config::ServerConfig cfg;
    cfg.Addr = c.addr;
    cfg.CertificateFile = c.cert;
    cfg.KeyFile = c.key;
    cfg.MinTLSVersion = config::TLSVersion(c.min_version);
    RunningServer s(serviceHandler(), {}, cfg);
    // The port staying 0 shows that the failure came before the server could report an address.
    EXPECT_EQ(s.port, 0) << c.prefix;
    auto status = s.Result();
    ASSERT_FALSE(status) << c.prefix;
    EXPECT_TRUE(status.error().Message().starts_with(c.prefix)) << status.error().Message();
  }
}

TEST(ListenAndServe, KeyFileAloneServesPlainHTTP) {
  config::ServerConfig cfg;
  // Both settings would fail if they were used: the file does not exist and the version is
  // unknown. Without a certificate neither is looked at, so the server starts and speaks plain
  // HTTP.
  cfg.KeyFile = "/nonexistent/key.pem";
  cfg.MinTLSVersion = config::TLSVersion("bogus");
  RunningServer s(serviceHandler(), {}, cfg);
  ASSERT_NE(s.port, 0);
  Conn c(s.port);
  c.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "OK");
}

}  // namespace
}  // namespace pixtrand::api
