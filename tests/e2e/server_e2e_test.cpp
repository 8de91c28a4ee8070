// The real `pixtrand` binary: start-up, routes, TLS, signals, exit statuses,
// log lines and the health check.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/eventually.h"
#include "process.h"

using namespace std::chrono_literals;

namespace pixtrand::e2e {
namespace {

using base::testing::Eventually;

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

using Server = ServerProcess;

// Raw client connections that each sent some bytes; closed when destroyed.
struct RawClients {
  std::vector<int> fds;
  RawClients() = default;
  RawClients(const RawClients&) = delete;
  RawClients& operator=(const RawClients&) = delete;
  ~RawClients() {
    for (int fd : fds) ::close(fd);
  }
  // Connects n more clients to port, each sending bytes; how many connected.
  int Open(int port, int n, const std::string& bytes) {
    int opened = 0;
    for (; opened < n; ++opened) {
      const int fd = ConnectLoopback(port);
      if (fd < 0) break;
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      fds.push_back(fd);
    }
    return opened;
  }
};

TEST(ServerE2E, Version) {
  Process p({PixtrandBinary(), "--version"});
  ASSERT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.Output().rfind("pixtrand version ", 0), 0u) << p.Output();
  EXPECT_EQ(p.Output().back(), '\n');
}

TEST(ServerE2E, RoutesAndGracefulStop) {
  Server s;
  ASSERT_TRUE(s.Started()) << s.proc->Output();
  struct Case {
    std::string request;
    std::string status_line;
    std::vector<std::string> contains;
    std::vector<std::string> absent;
  };
  const std::string close = "Host: x\r\nConnection: close\r\n\r\n";
  const Case cases[] = {
      {"GET /healthz HTTP/1.1\r\n" + close, "HTTP/1.1 200 OK", {"\r\n\r\nOK"}, {}},
      {"GET /nowhere HTTP/1.1\r\n" + close, "HTTP/1.1 200 OK", {"\r\n\r\npixtrand"}, {}},
      {"POST /render HTTP/1.1\r\nContent-Length: 0\r\n" + close,
       "HTTP/1.1 405",
       {"Allow: GET, HEAD", "\r\n\r\nMethod Not Allowed\n", "text/plain; charset=utf-8", "nosniff"},
       {}},
      {"HEAD /healthz HTTP/1.1\r\n" + close, "HTTP/1.1 200 OK", {}, {"\r\n\r\nOK"}},
      {"GET /a/../healthz HTTP/1.1\r\n" + close, "HTTP/1.1 301", {"Location: /healthz"}, {}},
  };
  for (const auto& c : cases) {
    const std::string reply = RawHTTP(s.port, c.request);
    EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << c.request << "\n" << reply;
    for (const auto& want : c.contains) EXPECT_NE(reply.find(want), std::string::npos) << c.request << reply;
    for (const auto& bad : c.absent) EXPECT_EQ(reply.find(bad), std::string::npos) << c.request << reply;
  }
  const auto start = std::chrono::steady_clock::now();
  s.proc->Signal(SIGTERM);
  EXPECT_EQ(s.proc->Wait(6s), 0) << s.proc->Output();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(s.proc->Output().find("error running command"), std::string::npos);
}

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// A client that stops in the middle of its body has had nothing of its
// request run: the shut-down closes it at once and the process ends well.
TEST(ServerE2E, AClientStalledMidBodyDoesNotHoldTheShutdown) {
  Server s;
  ASSERT_TRUE(s.Started()) << s.proc->Output();
  RawConn stalled(s.port);
  stalled.Send("POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nthe first bytes");
  RawConn idle(s.port);
  ASSERT_TRUE(idle.Get("/healthz"));
  s.proc->Signal(SIGTERM);
  // Exit status 0 means it ended within the 5 s shut-down limit.
  EXPECT_EQ(s.proc->Wait(10s), 0) << s.proc->Output();
  EXPECT_EQ(s.proc->Output().find("error running command"), std::string::npos) << s.proc->Output();
  EXPECT_TRUE(stalled.ClosedByServer(1s));
}

// A reply the client does not take keeps its request busy past the 5 s
// limit: exit status 1 with "error running command". A second interrupt
// meanwhile does not end the process early.
TEST(ServerE2E, ABusyRequestMakesTheShutdownFail) {
  Server s;
  ASSERT_TRUE(s.Started()) << s.proc->Output();
  RawConn reader(s.port);
  reader.Socket().set_option(boost::asio::socket_base::receive_buffer_size(2048));
  std::string pipelined;
  for (int i = 0; i < 2000; ++i) pipelined += "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(reader.Send(pipelined));
  // Replies go out until the buffers between server and client are full;
  // then one waits, half-written. Stuck means no reply for two seconds: a
  // loaded machine can pause the server for a few hundred milliseconds.
  int replies = -1;
  int still = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        const int now = count(s.proc->Output(), "uri=/metrics");
        still = (now > 1 && now == replies) ? still + 1 : 0;
        replies = now;
        if (still < 10) std::this_thread::sleep_for(200ms);
        return still >= 10;
      },
      30s))
      << s.proc->Output();
  const auto start = std::chrono::steady_clock::now();
  s.proc->Signal(SIGTERM);
  EXPECT_FALSE(s.proc->Wait(500ms));
  s.proc->Signal(SIGINT);
  const auto status = s.proc->Wait(15s);
  EXPECT_EQ(status, 1) << s.proc->Output();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
  EXPECT_NE(s.proc->Output().find("msg=\"error running command\" err=\"context deadline exceeded\""),
            std::string::npos)
      << s.proc->Output();
}

// Requests that once ended the process: it answers them and goes on, with
// no descriptor or thread more than before. No standby browser: one that
// starts meanwhile (late on a busy machine) brings the memory tracker's
// descriptors, as many as the machine has processes.
TEST(ServerE2E, HostileRequestsDoNotEndTheProcess) {
  Server s({"--browser.standby=0"});
  ASSERT_TRUE(s.Started()) << s.proc->Output();
  ASSERT_EQ(s.Request("GET", "/healthz").rfind("HTTP/1.1 200", 0), 0u);
  const int fds = s.Descriptors();
  const int threads = s.Threads();
  struct Case {
    std::string request;
    std::string status_line;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(65534, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nGET /healthz HTTP/1.1\r\nHost: "
       "a\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"GET /healthz?a=%zz HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    const std::string reply = RawHTTP(s.port, c.request);
    EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << reply;
    EXPECT_EQ(count(reply, "HTTP/1.1 "), 1) << reply;
  }
  ASSERT_TRUE(s.proc->WaitForOutput("status=431 status_text=\"Request Header Fields Too Large\""))
      << s.proc->Output();
  EXPECT_EQ(s.Request("GET", "/healthz").rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_TRUE(Eventually([&] { return s.Descriptors() <= fds && s.Threads() <= threads; }))
      << s.Descriptors() << " descriptors (" << fds << " before), " << s.Threads() << " threads (" << threads
      << " before)";
  s.proc->Signal(SIGTERM);
  EXPECT_EQ(s.proc->Wait(), 0) << s.proc->Output();
}

// `pixtrand server | head -1`: the reader of the log goes away, and the
// server goes on serving without its log.
TEST(ServerE2E, ALogReaderThatGoesAwayDoesNotEndTheServer) {
  Server s;
  ASSERT_TRUE(s.Started()) << s.proc->Output();
  s.proc->CloseOutput();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(s.Request("GET", "/healthz").rfind("HTTP/1.1 200", 0), 0u);  // each logs a line
  }
  s.proc->Signal(SIGTERM);
  EXPECT_EQ(s.proc->Wait(), 0);
}

// More clients than descriptors: connections that wait idle make room for
// new ones, and the log does not fill with accept errors.
TEST(ServerE2E, IdleConnectionsUnderADescriptorLimit) {
  // At log level warn: nothing reads the server's output meanwhile, and a
  // line per request would fill the pipe.
  Server s({"--log.level=warn"}, {{"PIXTRAND_IDLE_TIMEOUT", "5s"}},
           {"/usr/bin/prlimit", "--nofile=256:256", "--"});
  ASSERT_TRUE(Eventually([&] { return s.Request("GET", "/healthz").starts_with("HTTP/1.1 200"); }))
      << s.proc->Output();
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_cur < 1024) {
    own.rlim_cur = std::min<rlim_t>(1024, own.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &own);
  }
  RawClients idle;
  ASSERT_EQ(idle.Open(s.port, 500, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"), 500);
  // A new client is served, well within the idle limit.
  RawConn probe(s.port, 5s);
  auto reply = probe.Get("/healthz");
  ASSERT_TRUE(reply) << s.proc->Output();
  EXPECT_EQ(reply->body(), "OK");
  // Every one of the idle clients had its request answered.
  int answered = 0;
  for (int fd : idle.fds) {
    pollfd p{fd, POLLIN, 0};
    char buf[512];
    if (::poll(&p, 1, 10000) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) ++answered;
  }
  EXPECT_EQ(answered, 500);
  EXPECT_LE(count(s.proc->Output(), "accept error"), 2) << s.proc->Output();
  s.proc->Signal(SIGTERM);
  EXPECT_EQ(s.proc->Wait(), 0) << s.proc->Output();
}

// When no descriptor is left for a new connection and none of the open
// ones waits idle (each is still sending its header), accepting waits
// longer and longer before it tries again; a terminate signal during such a
// wait still ends the process.
TEST(ServerE2E, AShutdownWhileAcceptingWaitsToTryAgain) {
  Server s({"--log.level=warn", "--browser.standby=0"}, {{"PIXTRAND_WORKER_THREADS", "2"}},
           {"/usr/bin/prlimit", "--nofile=32:32", "--"});
  ASSERT_TRUE(Eventually([&] { return s.Request("GET", "/healthz").starts_with("HTTP/1.1 200"); }))
      << s.proc->Output();
  RawClients stalled;
  ASSERT_EQ(stalled.Open(s.port, 40, "GET /healthz HTTP/1.1\r\nHost: x\r\n"), 40);
  ASSERT_TRUE(Eventually([&] { return count(s.proc->Output(), "accept error") > 0; })) << s.proc->Output();
  // The waits double from 5 ms; after 1.5 s of them the server waits a whole
  // second (the stalled headers are closed only after 3 s).
  std::this_thread::sleep_for(1500ms);
  s.proc->Signal(SIGTERM);
  EXPECT_EQ(s.proc->Wait(10s), 0) << s.proc->Output();
}

// Too few descriptors for the I/O threads' event loops: the server stops
// before it listens and says why, instead of ending abruptly.
TEST(ServerE2E, TooFewDescriptorsStopBeforeListening) {
  TempDir dir;
  const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  Process p({"/usr/bin/prlimit", "--nofile=24:24", "--", PixtrandBinary(), "server", "--server.addr=" + addr,
             "--browser.standby=0"},
            {{"PIXTRAND_WORKER_THREADS", "8"}}, dir.path());
  EXPECT_EQ(p.Wait(), 1) << p.Output();
  EXPECT_NE(p.Output().find("msg=\"error running command\" err=\"failed to listen on \\\"" + addr +
                            "\\\": listen tcp " + addr + ": "),
            std::string::npos)
      << p.Output();
  EXPECT_NE(p.Output().find("Too many open files"), std::string::npos) << p.Output();
  EXPECT_EQ(p.Output().find("serving HTTP traffic"), std::string::npos);
}

TEST(ServerE2E, InvalidOptionStopsBeforeListening) {
  TempDir dir;
  Process p({PixtrandBinary(), "server", "--server.addr=127.0.0.1:" + std::to_string(FreePort())},
            {{"RATE_LIMIT_PROCESS_TRACKER_DECAY", "0"}}, dir.path());
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.Output().find("msg=\"error running command\""), std::string::npos) << p.Output();
  EXPECT_NE(p.Output().find("rate-limit.process-tracker.decay must be at least 1"), std::string::npos);
  EXPECT_EQ(p.Output().find("serving HTTP traffic"), std::string::npos);

  Process tls({PixtrandBinary(), "server", "--server.min-tls-version=1.4"}, {}, dir.path());
  EXPECT_EQ(tls.Wait(), 1);
  EXPECT_NE(tls.Output().find("failed to parse server config: invalid server min-tls-version: unknown TLS "
                              "version: 1.4"),
            std::string::npos)
      << tls.Output();
}

TEST(ServerE2E, BrowserOptions) {
  // Every browser option is listed with its help text.
  Process help({PixtrandBinary(), "server", "--help"});
  ASSERT_EQ(help.Wait(), 0);
  size_t listed = 0;
  for (size_t at = 0; (at = help.Output().find("\n  --browser.", at)) != std::string::npos; ++at) ++listed;
  EXPECT_EQ(listed, 26u) << help.Output();
  for (const char* text : {"The timezone for the browser to use, e.g. 'America/New_York'.",
                           "--browser.timezone,--browser.tz,--browser.time-zone", "$BROWSER_TIMEZONE, $TZ",
                           "Enable namespacing the browser.", "--browser.nice", "$BROWSER_NICE",
                           "--browser.standby", "$BROWSER_STANDBY"}) {
    EXPECT_NE(help.Output().find(text), std::string::npos) << text;
  }

  // A time zone that is not a zone name stops the start.
  TempDir dir;
  Process tz({PixtrandBinary(), "server", "--server.addr=127.0.0.1:" + std::to_string(FreePort())},
             {{"TZ", ":Europe/Berlin"}, {"BROWSER_TIMEZONE", std::nullopt}}, dir.path());
  EXPECT_EQ(tz.Wait(), 1);
  EXPECT_NE(
      tz.Output().find("failed to parse browser config: invalid browser timezone \\\":Europe/Berlin\\\": "
                       "malformed time zone name"),
      std::string::npos)
      << tz.Output();
  EXPECT_EQ(tz.Output().find("serving HTTP traffic"), std::string::npos);

  // So does a header the browser would refuse at every render, by its name.
  Process header({PixtrandBinary(), "server", "--server.addr=127.0.0.1:" + std::to_string(FreePort()),
                  "--browser.header=X Render=1"},
                 {{"BROWSER_HEADER", std::nullopt}}, dir.path());
  EXPECT_EQ(header.Wait(), 1);
  EXPECT_NE(header.Output().find("invalid browser header \\\"X Render\\\": the name must be an HTTP token"),
            std::string::npos)
      << header.Output();
  EXPECT_EQ(header.Output().find("serving HTTP traffic"), std::string::npos);
}

// browser.namespaced runs the sandbox probe: the server starts where the
// sandbox works and refuses to where it cannot be set up (here: no
// temporary directory for its root).
TEST(ServerE2E, NamespacedProbe) {
  {
    Server s({"--browser.namespaced"});
    ASSERT_TRUE(s.Started()) << s.proc->Output();
  }
  Server s({}, {{"BROWSER_NAMESPACED", "true"}, {"TMPDIR", "/nonexistent/pixtrand-test"}});
  EXPECT_EQ(s.proc->Wait(), 1);
  EXPECT_NE(s.proc->Output().find("from environment variable BROWSER_NAMESPACED: browser namespacing is not "
                                  "supported on this system"),
            std::string::npos)
      << s.proc->Output();
  EXPECT_EQ(s.proc->Output().find("serving HTTP traffic"), std::string::npos);
}

TEST(ServerE2E, LogLevel) {
  {
    Server s({"--log.level=error"});
    // Nothing tells that it listens: it answers once it does.
    EXPECT_TRUE(Eventually([&] { return s.Request("GET", "/healthz").starts_with("HTTP/1.1 200"); }))
        << s.proc->Output();
    EXPECT_EQ(s.proc->Output().find("serving HTTP traffic"), std::string::npos) << s.proc->Output();
  }
  {
    // The option is accepted after the subcommand name, and through LOG_LEVEL.
    Server s({}, {{"LOG_LEVEL", "DEBUG"}});
    ASSERT_TRUE(s.Started()) << s.proc->Output();
    EXPECT_NE(s.proc->Output().find("level=DEBUG"), std::string::npos);
    EXPECT_NE(s.proc->Output().find("component=maxprocs"), std::string::npos) << s.proc->Output();
  }
}

std::string makeCertificate(const TempDir& dir) {
  const std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
  run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + key + " -out " +
      cert);
  return cert;
}

TEST(ServerE2E, HTTPSAndMinimumVersion) {
  TempDir certs;
  const std::string cert = makeCertificate(certs);
  const std::string key = certs.path() + "/key.pem";
  Server s({"--server.cert=" + cert, "--server.key=" + key, "--server.min-tls-version=1.3"});
  ASSERT_TRUE(s.Started()) << s.proc->Output();
  const std::string url = "https://127.0.0.1:" + std::to_string(s.port) + "/healthz";
  EXPECT_EQ(run("curl -sk --max-time 5 " + url), "OK");
  EXPECT_EQ(run("curl -sk --max-time 5 --tls-max 1.2 -o /dev/null -w '%{http_code}' " + url), "000");

  // The health check speaks HTTPS when a certificate is configured and
  // accepts the self-signed certificate.
  Process probe({PixtrandBinary(), "healthcheck", "--server.addr=127.0.0.1:" + std::to_string(s.port),
                 "--server.certificate-file=" + cert},
                {}, s.dir.path());
  EXPECT_EQ(probe.Wait(), 0) << probe.Output();
  EXPECT_NE(probe.Output().find("msg=OK"), std::string::npos) << probe.Output();
}

TEST(ServerE2E, CertificateWithoutKeyFails) {
  TempDir certs;
  const std::string cert = makeCertificate(certs);
  Server s({"--server.certificate-file=" + cert});
  EXPECT_EQ(s.proc->Wait(), 1);
  EXPECT_NE(s.proc->Output().find("no key file provided, but certificate file provided"), std::string::npos)
      << s.proc->Output();
}

// A one-shot HTTP server answering every connection with a fixed reply.
class FixedReplyServer {
 public:
  explicit FixedReplyServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 4);
    thread_ = std::jthread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      ::recv(c, buf, sizeof buf, 0);
      ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~FixedReplyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

TEST(ServerE2E, Healthcheck) {
  {
    Server s;
    ASSERT_TRUE(s.Started()) << s.proc->Output();
    Process probe({PixtrandBinary(), "healthcheck"}, {{"SERVER_ADDR", ":" + std::to_string(s.port)}},
                  s.dir.path());
    EXPECT_EQ(probe.Wait(), 0) << probe.Output();
  }
  {
    FixedReplyServer unhealthy(
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    TempDir dir;
    Process probe(
        {PixtrandBinary(), "healthcheck", "--server.addr=127.0.0.1:" + std::to_string(unhealthy.port())}, {},
        dir.path());
    EXPECT_EQ(probe.Wait(), 1);
    EXPECT_NE(probe.Output().find("health check request returned non-2xx status code: 503"),
              std::string::npos)
        << probe.Output();
  }
  {
    TempDir dir;
    Process probe({PixtrandBinary(), "healthcheck", "--server.addr=127.0.0.1:" + std::to_string(FreePort())},
                  {}, dir.path());
    EXPECT_EQ(probe.Wait(), 1);
    EXPECT_NE(probe.Output().find("failed to perform health check request: "), std::string::npos)
        << probe.Output();
    EXPECT_NE(probe.Output().find("error running command"), std::string::npos);
  }
}

}  // namespace
}  // namespace pixtrand::e2e
