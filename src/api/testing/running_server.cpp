/*
 * Runs ListenAndServe on a thread of its own and talks to it over a plain blocking socket. One
 * future brings the bound port to the constructor, another the final status to Result(), which
 * Stop() and the destructor also go through. On the client side, reads go through a reader with a
 * fixed deadline, and bytes received beyond one reply stay in the connection's buffer for the next
 * read.
 */
#include "api/testing/running_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace pixtrand::api::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

RunningServer::RunningServer(Handler handler, ListenOptions options, const base::Context& root)
    : run_(base::WithCancel(root)) {
  if (options.server.addr.empty()) options.server.addr = "127.0.0.1:0";
  std::promise<uint16_t> bound;
  auto listening = bound.get_future();
  // Refers to a local promise; the constructor stays in the loop below until the port is set or
  // ListenAndServe has returned.
  options.on_listening = [&bound](const tcp::endpoint& ep) { bound.set_value(ep.port()); };
  result_future_ = result_.get_future();
  thread_ = std::jthread([this, handler = std::move(handler), options = std::move(options)]() mutable {
    result_.set_value(ListenAndServe(run_.ctx, std::move(handler), std::move(options)));
  });
  // Waiting for the port alone would hang after a failed start, because nothing would ever set it.
  // So each round also checks whether ListenAndServe has returned, and then leaves port at 0.
  for (;;) {
    if (listening.wait_for(10ms) == std::future_status::ready) {
      port = listening.get();
      return;
    }
    if (result_future_.wait_for(0s) == std::future_status::ready) return;  // failed to start
  }
}

RunningServer::~RunningServer() {
  if (!stopped_) (void)Stop();
}

base::Status RunningServer::Stop() {
  // Cancel comes first, since Result() blocks until ListenAndServe returns.
  run_.cancel();
  return Result();
}

base::Status RunningServer::Result() {
  // A future gives its value only once, so the status is kept for later calls.
  if (!stopped_) {
    stopped_ = true;
    status_ = result_future_.get();
  }
  return status_;
}

bool RunningServer::Ended(std::chrono::milliseconds within) {
  // stopped_ is tested first because the future is no longer valid once Result() has taken its
  // value.
  return stopped_ || result_future_.wait_for(within) == std::future_status::ready;
}

namespace {

// The connection as a synchronous read stream whose reads end with
// timed_out once the deadline has passed (a blocking socket's own receive
// limit does not bound Asio's reads, which wait again after it).
class deadlineReader {
 public:
  deadlineReader(tcp::socket& sock, std::chrono::steady_clock::time_point deadline)
      : sock_(sock), deadline_(deadline) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    // Worked out anew for each read, so a server that trickles bytes cannot stretch the total.
    // Fractions are cut off: 0.6 ms left counts as none.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    pollfd p{sock_.native_handle(), POLLIN, 0};
    // The check for time left comes first because poll takes a negative timeout as no limit. A
    // poll error is reported as a timeout too.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ec = asio::error::timed_out;
      return 0;
    }
    return sock_.read_some(buffers, ec);
  }
  // Beast requires a synchronous read stream to have a throwing overload as well.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  tcp::socket& sock_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace

RawConn::RawConn(uint16_t port, std::chrono::milliseconds limit) : sock_(ioc_), limit_(limit) {
  beast::error_code ec;
  sock_.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  connected_ = !ec;
}

bool RawConn::Send(std::string_view data) {
  beast::error_code ec;
  // MSG_NOSIGNAL: a server that has closed must not end the test by SIGPIPE.
  std::size_t sent = 0;
  // One send may take only part of the data, so the rest is offered again until all is sent or an
  // error occurs.
  while (sent < data.size() && !ec) {
    sent += sock_.send(asio::buffer(data.substr(sent)), MSG_NOSIGNAL, ec);
  }
  return !ec;
}

std::optional<Reply> RawConn::Read(bool head) {
  http::response_parser<http::string_body> parser;
  // A reply to HEAD may announce a Content-Length but carries no body; without this the parser
  // would wait for one.
  parser.skip(head);
  // 64 << 20 is 64 MiB; a larger body makes the read fail.
  parser.body_limit(64 << 20);
  beast::error_code ec;
  deadlineReader reader(sock_, std::chrono::steady_clock::now() + limit_);
  http::read(reader, buffer_, parser, ec);
  if (ec) return std::nullopt;
  return parser.release();
}

std::optional<Reply> RawConn::Get(std::string_view target,
                                  const std::vector<std::pair<std::string, std::string>>& headers) {
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, "127.0.0.1");
  // set replaces a field of the same name, so a caller can override Host, and of a repeated name
  // the last value stays.
  for (const auto& [k, v] : headers) req.set(k, v);
  beast::error_code ec;
  http::write(sock_, req, ec);
  if (ec) return std::nullopt;
  return Read();
}

std::string RawConn::ReadToEnd() {
  // Starts with what an earlier Read() received beyond its reply.
  std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  buffer_.clear();
  char buf[4096];
  deadlineReader reader(sock_, std::chrono::steady_clock::now() + limit_);
  for (;;) {
    beast::error_code ec;
    const std::size_t n = reader.read_some(asio::buffer(buf), ec);
    // Appended before the error check. A close and a timeout end the loop alike, so the caller
    // cannot tell them apart.
    out.append(buf, n);
    if (ec) return out;
  }
}

bool RawConn::ClosedByServer(std::chrono::milliseconds limit) {
  char c;
  beast::error_code ec;
  deadlineReader reader(sock_, std::chrono::steady_clock::now() + limit);
  // A byte that arrives leaves ec clear and gives false, as does a timeout. The byte is consumed,
  // and buffer_ is not looked at.
  reader.read_some(asio::buffer(&c, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

void RawConn::Close() {
  beast::error_code ec;
  sock_.close(ec);
}

std::string HeaderOf(const Reply& reply, std::string_view name) {
  // Field names match without regard to case.
  auto it = reply.find(name);
  return it == reply.end() ? std::string() : std::string(it->value());
}

std::string RawHTTP(uint16_t port, std::string_view request, std::chrono::milliseconds limit) {
  RawConn conn(port, limit);
  if (!conn.Connected()) return {};
  // The result is ignored because a server may answer and close before it has taken the whole
  // request.
  conn.Send(request);
  return conn.ReadToEnd();
}

}  // namespace pixtrand::api::testing
