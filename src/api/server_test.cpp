/*
 * Drives a real server over loopback connections with literal HTTP text, so that framing,
 * connection reuse and closing are checked as a client meets them. Each test starts its own
 * RunningServer, sends through a Conn, and then reads either one parsed reply or the raw bytes up
 * to the close. Handlers run on the server's threads, so what they record reaches the test through
 * a promise or under a mutex. Locals that handlers capture by reference are declared before the
 * server and therefore outlive it.
 */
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
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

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

TEST(Server, RepliesWithLengthSniffedTypeAndDate) {
  RunningServer s(serviceHandler());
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
  // HTTP/1.1 connections persist by default, so no Connection value is expected, and the HEAD
  // below can reuse this one.
  EXPECT_EQ(get(*res, "Connection"), "");

  // HEAD: the same headers, no body bytes at all.
  c.Send("HEAD /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Read raw because a parser would hide stray bytes behind the header. The request's "Connection:
  // close" is what brings this read to an end.
  const std::string raw = c.ReadToEnd();
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
  EXPECT_NE(raw.find("Content-Length: 2\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos) << raw;
  // Nothing may follow the blank line, although Content-Length announces the 2 bytes a GET would
  // carry.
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

  // The refused request carries a body on purpose: if "abc" were left unread, it would be taken
  // for the start of the next request on this connection.
  c.Send("POST /render HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  auto refused = c.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result_int(), 405);
  EXPECT_EQ(get(*refused, "Allow"), "GET, HEAD");
  EXPECT_EQ(refused->body(), "Method Not Allowed\n");
  EXPECT_EQ(get(*refused, "X-Content-Type-Options"), "nosniff");

  // The doubled slash is answered with a redirect to the cleaned path, and the query must survive
  // it.
  c.Send("GET //healthz?x=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto moved = c.Read();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->result_int(), 301);
  EXPECT_EQ(get(*moved, "Location"), "/healthz?x=1");
}

TEST(Server, StatusHeaderAndBodyRules) {
  Router router;
  auto add = [&router](const char* pattern, Handler h) { ASSERT_TRUE(router.Handle(pattern, std::move(h))); };
  // Neither a status nor a body is written; the reply is still expected to be a complete 200 with
  // length 0 and no type.
  add("GET /nothing", [](ResponseWriter&, Request&) {});
  add("GET /late-header", [](ResponseWriter& w, Request&) {
    w.Header().set("X-Early", "1");
    (void)w.Write("body");
    // The Write above has already fixed the status and the headers, so neither this header nor the
    // 500 may reach the client.
    w.Header().set("X-Late", "1");
    w.WriteHeader(500);
  });
  add("GET /no-content", [](ResponseWriter& w, Request&) {
    w.WriteHeader(204);
    // A 204 reply has no body, so the write has to report failure to the handler.
    EXPECT_FALSE(w.Write("x"));
  });
  add("GET /html", [](ResponseWriter& w, Request&) { (void)w.Write("<!DOCTYPE html><p>hi</p>"); });
  add("GET /typed", [](ResponseWriter& w, Request&) {
    w.Header().set(http::field::content_type, "application/json");
    // Deliberately wrong: sent as it stands, a length of 999 would leave the client waiting for
    // 997 more bytes.
    w.Header().set(http::field::content_length, "999");
    (void)w.Write("{}");
  });
  add("GET /newline", [](ResponseWriter& w, Request&) {
    // A line break inside a value would otherwise start a second header on the wire.
    w.Header().set("X-Injected", "a\r\nSet-Cookie: b");
    (void)w.Write("x");
  });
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
  // CR and LF each become one space, hence the two spaces after "a".
  EXPECT_EQ(get(*injected, "X-Injected"), "a  Set-Cookie: b");
  EXPECT_EQ(get(*injected, "Set-Cookie"), "");
}

TEST(Server, RequestAsTheHandlerSeesIt) {
  // Can be set only once, so the test sends exactly one request.
  std::promise<std::string> seen;
  Router router;
  ASSERT_TRUE(router.Handle("GET /render", [&seen](ResponseWriter& w, Request& r) {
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
  // The target keeps its escapes while the query value is decoded: %3A becomes ':', %2F becomes
  // '/' and '+' a space. The ASSERT on the reply comes first, so get() does not block when no
  // reply arrived.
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
    // The argument goes with the HEAD reply, whose Content-Length of 6, the length of "/three", is
    // followed by no body.
    auto three = c.Read(true);
    ASSERT_TRUE(one && two && three);
    EXPECT_EQ(one->body(), "/one");
    EXPECT_EQ(two->body(), "/two");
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
    // HTTP/1.0 requires no Host header and closes by default, so the raw read ends without the
    // client asking for a close.
    c.Send("GET /old HTTP/1.0\r\n\r\n");
    const std::string raw = c.ReadToEnd();  // the server closes
    EXPECT_TRUE(raw.starts_with("HTTP/1.0 200 OK\r\n")) << raw;
    EXPECT_NE(raw.find("Connection: close\r\n"), std::string::npos) << raw;
    EXPECT_TRUE(raw.ends_with("\r\n\r\n/old")) << raw;
  }
  {
    Conn c(s.port);
    // An HTTP/1.0 client has to ask for persistence; the reply must confirm it, and the second
    // request shows that it holds.
    c.Send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto a = c.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(get(*a, "Connection"), "keep-alive");
    c.Send("GET /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto b = c.Read();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->body(), "/b");
  }
}

// Each I/O thread serves the connections given to it: handlers that run on
// the I/O thread of connections opened one after another run on as many
// threads as there are, and a connection keeps its thread.
TEST(Server, ConnectionsAreSpreadOverTheIOThreads) {
  constexpr int kIOThreads = 3;
  std::mutex mu;
  std::vector<std::thread::id> ran;
  ListenOptions options;
  options.server.io_threads = kIOThreads;
  // Puts every handler on its connection's I/O thread, so the recorded thread ids tell which
  // thread serves which connection.
  options.server.runs_inline = [](const Request&) { return true; };
  RunningServer s(
      [&](ResponseWriter& w, Request&) {
        // Handlers of different connections run on different I/O threads, and all of them append
        // to the same vector.
        std::lock_guard lock(mu);
        ran.push_back(std::this_thread::get_id());
        (void)w.Write("here");
      },
      options);
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < kIOThreads; ++i) {
    conns.push_back(std::make_unique<Conn>(s.port));
    // Waiting for the reply before opening the next connection makes the order in ran the order of
    // the connections. The connections stay open in conns for the second round.
    ASSERT_TRUE(conns.back()->Get("/where"));
  }
  for (auto& c : conns) ASSERT_TRUE(c->Get("/where"));
  std::lock_guard lock(mu);
  ASSERT_EQ(ran.size(), 2u * kIOThreads);
  // The first three entries are the first round, one per connection, and must be three different
  // threads.
  EXPECT_EQ(std::set<std::thread::id>(ran.begin(), ran.begin() + kIOThreads).size(), size_t{kIOThreads});
  // Connection 1, for example, recorded ran[1] in the first round and ran[4] in the second.
  for (int i = 0; i < kIOThreads; ++i) EXPECT_EQ(ran[i], ran[kIOThreads + i]) << "connection " << i;
}

TEST(Server, RequestBodiesAreReadAndDropped) {
  ListenOptions options;
  // The 5-byte and the chunked 3-byte body below stay under this limit; the announced 5000 bytes
  // exceed it.
  options.server.max_body_bytes = 1000;
  RunningServer s([](ResponseWriter& w, Request& r) { (void)w.Write(r.Path()); }, options);
  Conn c(s.port);
  c.Send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  c.Send("POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  c.Send("GET /c HTTP/1.1\r\nHost: x\r\n\r\n");
  // Replies in the right order with the right paths show that both bodies were consumed, by length
  // and by chunks, without leaking into the next request.
  for (const char* want : {"/a", "/b", "/c"}) {
    auto res = c.Read();
    ASSERT_TRUE(res) << want;
    EXPECT_EQ(res->body(), want);
  }
  // A client waiting for "100 Continue" gets the reply instead; the body is
  // never read and the connection closes.
  {
    Conn e(s.port);
    // The ten announced bytes are never sent, so a server that insisted on them would not reply.
    e.Send("POST /expect HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
    auto res = e.Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "/expect");
    EXPECT_EQ(get(*res, "Connection"), "close");
  }
  // A body over the limit is not read: the reply closes the connection.
  c.Send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(100, 'x'));
  // Only 100 of the 5000 announced bytes were sent, so a reply here shows that the server did not
  // wait for the rest.
  auto big = c.Read();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body(), "/big");
  EXPECT_EQ(get(*big, "Connection"), "close");
  EXPECT_TRUE(c.ClosedByServer());
}

TEST(Server, LargeRepliesAndAFailingHandler) {
  // 8 MiB, captured by reference in the handler.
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
    // The second request is already queued behind the large reply, so its answer also proves that
    // the first one ended exactly where its length said.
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
    // Not even an error status is sent before the connection closes.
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
  // The limits are far enough apart for a pause of 800 ms to exceed this one and stay well within
  // the idle limit.
  options.server.read_header_timeout = 500ms;
  options.server.idle_timeout = 2s;
  RunningServer s(serviceHandler(), options);
  {
    // A header that does not finish in time: closed without a reply.
    Conn c(s.port);
    // Breaks off in the middle of a header name, so the request never becomes complete.
    c.Send("GET /healthz HTTP/1.1\r\nHost");
    EXPECT_TRUE(c.ClosedByServer(5s));
  }
  {
    // A keep-alive connection may wait for its next request past the header
    // limit, and is closed once it has waited longer than the idle limit.
    Conn c(s.port);
    c.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(c.Read());
    // Longer than the 500 ms header limit and shorter than the 2 s idle limit: the connection
    // survives only if waiting between requests is not counted as reading a header.
    std::this_thread::sleep_for(800ms);
    c.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    auto again = c.Read();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body(), "OK");
    // Nothing more is sent, so the idle limit has to end the connection; the 10 s only bound the
    // wait.
    EXPECT_TRUE(c.ClosedByServer(10s));
  }
  {
    // A later request's header has the read-header limit, from its first
    // bytes.
    Conn c(s.port);
    c.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(c.Read());
    // The request line is whole, but the blank line that ends a header never comes. The earlier
    // finished request must not exempt this one from the limit.
    c.Send("GET /healthz HTTP/1.1\r\n");
    EXPECT_TRUE(c.ClosedByServer(5s));
  }
}

}  // namespace
}  // namespace pixtrand::api::testing
