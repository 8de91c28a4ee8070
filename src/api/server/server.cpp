#include "api/server/server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

#include "api/server/accept_errors.h"
#include "api/server/connection.h"
#include "api/server/endpoint.h"
#include "api/server/io_loops.h"
#include "api/server/sharded_count.h"
#include "base/log.h"
#include "base/text.h"
#include "base/workers.h"

namespace pixtrand::api {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

using namespace std::chrono_literals;

// Pauses between attempts to accept after a failure: doubling from the
// first to the last.
constexpr auto kFirstRetry = 5ms;
constexpr auto kLastRetry = 1s;
// How often a run of accept failures is logged at most.
constexpr auto kAcceptLogEvery = 30s;
// Idle connections closed at a time when descriptors run out, and the pause
// before accepting again then.
constexpr std::size_t kReclaimBatch = 8;
constexpr auto kReclaimRetry = 1ms;

}  // namespace

struct Server::Impl final : ConnectionHost {
  Impl(const base::Context& scope, Handler h, ServerOptions o)
      : listener_scope(scope),
        handler(std::move(h)),
        options(std::move(o)),
        loops(ioThreads()),
        accept_strand(asio::make_strand(loops.First())),
        acceptor(accept_strand),
        pool(handlerThreads(), options.idle_thread_keep, options.start_thread),
        accept_retry(accept_strand) {}

  int ioThreads() const { return options.io_threads > 0 ? options.io_threads : base::WorkerThreads(); }
  int handlerThreads() const {
    const int io = ioThreads();
    const int max = options.max_threads > 0 ? options.max_threads : DefaultMaxServerThreads(io);
    return std::max(1, max - io);
  }

  // ConnectionHost
  const ServerOptions& Options() const override { return options; }
  const Handler& RequestHandler() const override { return handler; }
  const base::Context& ListenerScope() const override { return listener_scope; }
  bool SubmitHandler(std::function<void()> task) override { return pool.TrySubmit(std::move(task)); }
  bool RunsInline(const Request& r) const override { return options.runs_inline && options.runs_inline(r); }
  bool ShuttingDown() const override { return shutting_down.load(); }
  void BeginBusy() override { busy.Add(1); }
  void EndBusy() override {
    busy.Add(-1);
    wakeShutDown();
  }
  void BeginHandler() override { handlers.Add(1); }
  void EndHandler() override {
    handlers.Add(-1);
    wakeShutDown();
  }
  // Only a shut-down waits for the counts to reach zero; it sets
  // shutting_down before it sums them (ShardedCount), so a change that
  // did not see the flag is in its sum, and one that did wakes it.
  void wakeShutDown() {
    if (!shutting_down.load()) return;
    std::lock_guard lock(mu);
    cv.notify_all();
  }
  void Closed(Connection& conn) override {
    std::lock_guard lock(mu);
    conns.erase(conn.registration);
    if (conns.empty()) cv.notify_all();
  }

  void accept();
  void onAccept(const error_code& ec, tcp::socket socket);
  void retryAccept(const error_code& ec);
  std::size_t reclaimIdle();
  void finishServing(base::Status status);
  void closeAcceptor();
  std::vector<std::shared_ptr<Connection>> liveConnections();

  base::Context listener_scope;
  Handler handler;
  ServerOptions options;
  std::shared_ptr<ssl::context> tls;

  IOLoops loops;  // the I/O threads; the first loop also accepts
  asio::strand<asio::io_context::executor_type> accept_strand;
  tcp::acceptor acceptor;
  tcp::endpoint local;
  HandlerPool pool;

  // Accept strand only.
  asio::steady_timer accept_retry;
  base::Duration retry_delay{};
  int accept_errors = 0;  // since the last logged one
  base::TimePoint next_accept_log{};

  std::atomic<bool> shutting_down{false};
  ShardedCount busy;      // requests from their handler until their reply is out
  ShardedCount handlers;  // handlers running now

  std::mutex mu;
  std::condition_variable_any cv;
  std::list<std::weak_ptr<Connection>> conns;  // guarded by mu; newest first
  bool serve_started = false;                  // guarded by mu
  bool accept_closed = false;                  // guarded by mu
  std::optional<base::Status> serve_result;    // guarded by mu
};

void Server::Impl::accept() {
  acceptor.async_accept(
      loops.Next(), [this](const error_code& ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void Server::Impl::onAccept(const error_code& ec, tcp::socket socket) {
  {
    std::lock_guard lock(mu);
    if (accept_closed) {
      if (!serve_result) serve_result = base::Ok();
      cv.notify_all();
      return;
    }
  }
  if (ec) return retryAccept(ec);
  retry_delay = {};
  std::shared_ptr<Connection> conn;
  try {
    conn = NewConnection(*this, std::move(socket), tls);
  } catch (const std::exception& e) {
    base::log::Error("http: cannot serve a new connection", {{"err", e.what()}});
    return accept();
  }
  {
    std::lock_guard lock(mu);
    conns.push_front(conn);
    conn->registration = conns.begin();
  }
  asio::dispatch(conn->Executor(), [conn] { conn->Start(); });
  accept();
}

void Server::Impl::retryAccept(const error_code& ec) {
  if (!TemporaryAcceptError(ec)) {
    return finishServing(
        base::Fail(base::Error::New("accept tcp " + FormatEndpoint(local) + ": " + ec.message())));
  }
  // Out of descriptors: idle keep-alive connections make room for new ones.
  const std::size_t reclaimed = OutOfDescriptors(ec) ? reclaimIdle() : 0;
  if (reclaimed > 0) {
    retry_delay = kReclaimRetry;
  } else {
    retry_delay = retry_delay < kFirstRetry ? base::Duration(kFirstRetry)
                                            : std::min<base::Duration>(retry_delay * 2, kLastRetry);
  }
  ++accept_errors;
  const auto now = base::Clock::now();
  if (now >= next_accept_log) {
    next_accept_log = now + kAcceptLogEvery;
    base::log::Warn("http: accept error; retrying", {{"err", ec.message()},
                                                     {"delay", retry_delay},
                                                     {"errors", accept_errors},
                                                     {"closed_idle", reclaimed}});
    accept_errors = 0;
  }
  accept_retry.expires_after(retry_delay);
  // Also when closing the acceptor cancelled the wait: the accept then
  // fails at once and onAccept ends serving, which nothing else would.
  accept_retry.async_wait([this](const error_code&) { accept(); });
}

std::size_t Server::Impl::reclaimIdle() {
  std::vector<std::shared_ptr<Connection>> idle;
  {
    std::lock_guard lock(mu);
    for (auto it = conns.rbegin(); it != conns.rend() && idle.size() < kReclaimBatch; ++it) {
      if (auto conn = it->lock(); conn && conn->Idle()) idle.push_back(std::move(conn));
    }
  }
  for (auto& conn : idle) asio::post(conn->Executor(), [conn] { conn->CloseIfIdle(); });
  return idle.size();
}

void Server::Impl::finishServing(base::Status status) {
  std::lock_guard lock(mu);
  if (!serve_result) serve_result = std::move(status);
  cv.notify_all();
}

void Server::Impl::closeAcceptor() {
  {
    std::lock_guard lock(mu);
    accept_closed = true;
  }
  asio::post(accept_strand, [this] {
    error_code ec;
    acceptor.close(ec);
    accept_retry.cancel();
    std::lock_guard lock(mu);
    if (!serve_started && !serve_result) serve_result = base::Ok();
    cv.notify_all();
  });
}

std::vector<std::shared_ptr<Connection>> Server::Impl::liveConnections() {
  // Collected under the lock and used (and released) outside it, as
  // releasing a connection may take the lock.
  std::vector<std::shared_ptr<Connection>> live;
  std::lock_guard lock(mu);
  live.reserve(conns.size());
  for (auto& weak : conns) {
    if (auto conn = weak.lock()) live.push_back(std::move(conn));
  }
  return live;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<Server>> Server::Listen(const base::Context& listener_scope, Handler handler,
                                                     ServerOptions options) {
  const std::string addr = options.addr;
  auto fail = [&addr](const std::string& cause) {
    return base::Fail(base::Error::Wrap("failed to listen on " + base::Quote(addr), base::Error::New(cause)));
  };
  auto split = SplitListenAddress(addr);
  if (!split) return fail(split.error().Message());
  const std::string host = std::move(split->host), port = std::move(split->port);

  // The I/O threads' loops take their descriptors here.
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>(listener_scope, std::move(handler), std::move(options));
  } catch (const std::exception& e) {
    return fail("listen tcp " + addr + ": " + e.what());
  }
  error_code ec;
  tcp::resolver resolver(impl->loops.First());
  auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec)
    return fail("listen tcp " + addr + ": lookup " + (host.empty() ? port : host) + ": " + ec.message());
  // An empty host listens on every interface: IPv6 accepting IPv4 too when
  // the machine has IPv6, else IPv4.
  std::vector<tcp::endpoint> candidates;
  for (const auto& entry : results) {
    if (host.empty() && entry.endpoint().address().is_v6()) {
      candidates.insert(candidates.begin(), entry.endpoint());
    } else {
      candidates.push_back(entry.endpoint());
    }
  }
  if (!host.empty() && candidates.size() > 1) candidates.resize(1);
  std::string last_error = "no address";
  for (const tcp::endpoint& ep : candidates) {
    tcp::acceptor& acc = impl->acceptor;
    error_code op_ec;
    acc.open(ep.protocol(), op_ec);
    if (op_ec) {
      last_error = "socket: " + op_ec.message();
      continue;
    }
    if (ep.address().is_v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), op_ec);
    acc.set_option(asio::socket_base::reuse_address(true), op_ec);
    acc.bind(ep, op_ec);
    if (!op_ec) acc.listen(asio::socket_base::max_listen_connections, op_ec);
    if (op_ec) {
      last_error = "bind: " + op_ec.message();
      error_code ignored;
      acc.close(ignored);
      continue;
    }
    impl->local = acc.local_endpoint(op_ec);
    break;
  }
  if (!impl->acceptor.is_open()) return fail("listen tcp " + addr + ": " + last_error);

  if (auto st = impl->loops.Start(); !st) return fail(st.error().Message());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
  // Every request scope ends here, so handlers return promptly; a connection
  // whose handler still runs finishes closing once it returns.
  Close();
  {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [this] { return impl_->conns.empty(); });
  }
  // Every handler has returned; the pool's threads end, then the I/O
  // threads run out of work.
  impl_->pool.Join();
  impl_->loops.Stop();
}

bool Server::CloseAndWait(base::Duration limit) {
  Close();
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, limit,
                          [this] { return impl_->conns.empty() || impl_->handlers.Sum() == 0; })) {
    return false;
  }
  // No handler runs: every connection closes as soon as its strand gets to
  // it, however busy the machine.
  impl_->cv.wait(lock, [this] { return impl_->conns.empty(); });
  return true;
}

tcp::endpoint Server::LocalEndpoint() const { return impl_->local; }

void Server::UseTLS(std::shared_ptr<ssl::context> ctx) { impl_->tls = std::move(ctx); }

base::Status Server::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->serve_started) return base::Fail("http: server already serving");
    if (impl_->serve_result) return *impl_->serve_result;  // shut down before serving
    impl_->serve_started = true;
  }
  asio::post(impl_->accept_strand, [impl = impl_.get()] { impl->accept(); });
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [this] { return impl_->serve_result.has_value(); });
  return *impl_->serve_result;
}

base::Status Server::Shutdown(const base::Context& ctx) {
  Impl& s = *impl_;
  s.shutting_down = true;
  s.closeAcceptor();
  for (auto& conn : s.liveConnections()) asio::post(conn->Executor(), [conn] { conn->CloseIfNotBusy(); });
  std::unique_lock lock(s.mu);
  if (s.cv.wait(lock, ctx.StopToken(), [&s] { return s.busy.Sum() == 0; })) return base::Ok();
  return base::Fail(ctx.Err());
}

void Server::Close() {
  Impl& s = *impl_;
  s.shutting_down = true;
  s.closeAcceptor();
  for (auto& conn : s.liveConnections()) asio::post(conn->Executor(), [conn] { conn->ForceClose(); });
}

}  // namespace pixtrand::api
