/*
 * Checks how listen addresses become probe URLs, and runs real probes against sockets on the
 * loopback interface. One listener never replies, which exercises the time limit; another answers
 * a single request from a thread. Both bind port 0 and put the port the kernel chose into the
 * server address, so the tests need no fixed port.
 */
#include "cmd/healthcheck/healthcheck_cmd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace pixtrand::cmd::healthcheck {
namespace {

TEST(HealthcheckTest, ProbeTarget) {
  struct Case {
    std::string addr, cert, want;
  };
  const Case cases[] = {
      {":8081", "", "http://localhost:8081/healthz"},
      {"0.0.0.0:9000", "", "http://0.0.0.0:9000/healthz"},
      {":8443", "/c.pem", "https://localhost:8443/healthz"},
      {"[::1]:8081", "", "http://[::1]:8081/healthz"},
  };
  for (const auto& c : cases) {
    config::ServerConfig cfg;
    cfg.Addr = c.addr;
    cfg.CertificateFile = c.cert;
    auto got = ProbeTarget(cfg);
    ASSERT_TRUE(got) << c.addr;
    EXPECT_EQ(*got, c.want);
  }
  // Full URLs must be refused with either scheme, even though the rest of the address would be
  // usable.
  for (const char* url : {"http://localhost:8081", "https://example.test"}) {
    config::ServerConfig cfg;
    cfg.Addr = url;
    auto got = ProbeTarget(cfg);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find("is a URL, not a listen address"), std::string::npos);
  }
}

TEST(HealthcheckTest, ProbeEndsWithTimeLimitAndScope) {
  // A listener that takes connections but never answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::listen(fd, 4);
  config::ServerConfig cfg;
  cfg.Addr = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // The kernel completes the connection from the listen backlog without an accept, so the probe
  // gets as far as waiting for a reply and runs into the 300 ms limit.
  auto st = Probe(base::Context(), cfg, std::chrono::milliseconds(300));
  ::close(fd);
  ASSERT_FALSE(st);
  // The whole text is compared, covering both the prefix added by Probe and the formatted
  // duration.
  EXPECT_EQ(st.error().Message(), "failed to perform health check request: timed out after 300ms");

  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Cancelled before the probe starts, and the listener is closed by now: the error must still be
  // the scope's, not a refused connection.
  cancel();
  st = Probe(ctx, cfg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::Canceled));
}

TEST(HealthcheckTest, ProbesABracketedIPv6Address) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  // Machines without IPv6 fail here, which skips the test instead of failing it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::listen(fd, 4);
  // Serves exactly one connection. A failed accept ends the thread, which the shutdown below
  // relies on.
  std::thread server([fd] {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[2048];
    [[maybe_unused]] ssize_t n = ::read(c, buf, sizeof buf);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK";
    n = ::write(c, reply.data(), reply.size());
    ::close(c);
  });
  config::ServerConfig cfg;
  cfg.Addr = "[::1]:" + std::to_string(ntohs(addr.sin6_port));
  // If the probe never connected, the thread is still blocked in accept; shutting the listener
  // down wakes it so that join returns. The descriptor is closed only after the join, while
  // nothing uses it any more.
  auto st = Probe(base::Context(), cfg, std::chrono::seconds(5));
  ::shutdown(fd, SHUT_RDWR);
  server.join();
  ::close(fd);
  // Checked last, so the thread and the socket are cleaned up whatever the outcome.
  EXPECT_TRUE(st) << st.error().Message();
}

}  // namespace
}  // namespace pixtrand::cmd::healthcheck
