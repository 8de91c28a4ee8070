/*
 * Plays the browser's end of a websocket connection on a loopback port: it accepts one client,
 * answers the upgrade and then reads and writes frames as the test asks. A thread started by the
 * constructor does the handshake; WaitConnected joins it, which hands the socket and the bytes
 * already read to the caller. Reading goes through rbuf_, from which frames are cut, joined into
 * messages and parsed as commands. No lock guards the socket or rbuf_, so while a RunInBackground
 * script uses them the test thread must keep off until Join.
 */
#include "cdp/testing/fake_peer.h"

#include <poll.h>

#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/json/parse.hpp>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace pixtrand::cdp::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The header of an unmasked frame whose payload is length bytes.
std::string frameHeader(uint8_t opcode, bool fin, uint64_t length) {
  std::string frame;
  frame += static_cast<char>((fin ? 0x80 : 0) | opcode);
  // Up to 125 the length fits in the second byte; 126 and 127 announce two or eight length bytes,
  // high byte first. A payload of 300 bytes gives 126, 0x01, 0x2C. The mask bit stays clear.
  if (length < 126) {
    frame += static_cast<char>(length);
  } else if (length < 65536) {
    frame += static_cast<char>(126);
    frame += static_cast<char>(length >> 8);
    frame += static_cast<char>(length & 0xFF);
  } else {
    frame += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) frame += static_cast<char>((length >> (8 * i)) & 0xFF);
  }
  return frame;
}

}  // namespace

FakePeer::FakePeer(std::string extra_after_handshake)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      socket_(io_),
      extra_(std::move(extra_after_handshake)) {
  // Port 0 let the system choose; the real port is stored before the thread starts, so URL() is
  // usable at once.
  port_ = acceptor_.local_endpoint().port();
  accept_task_ = std::jthread([this] {
    try {
      acceptor_.accept(socket_);
      socket_.set_option(tcp::no_delay(true));
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> req;
      http::read(socket_, buffer, req);
      std::ostringstream raw;
      raw << req.base();
      request_ = raw.str();
      if (!boost::beast::websocket::is_upgrade(req)) throw std::runtime_error("not a websocket upgrade");
      const auto key = req[http::field::sec_websocket_key];
      boost::beast::websocket::detail::sec_ws_accept_type accept;
      boost::beast::websocket::detail::make_sec_ws_accept(accept, key);
      // extra_ goes out in the same write as the response, so a client can receive frame bytes
      // together with the end of the headers.
      std::string res =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          std::string(accept.data(), accept.size()) + "\r\n\r\n" + extra_;
      asio::write(socket_, asio::buffer(res));
      // The HTTP read may have taken in bytes beyond the request. They belong to the first frames
      // and would be lost if not kept.
      const auto left = buffer.data();
      rbuf_.assign(static_cast<const char*>(left.data()), left.size());
    } catch (...) {
      // An exception leaving the thread would end the process; it is kept for WaitConnected to
      // rethrow.
      accept_error_ = std::current_exception();
    }
  });
}

FakePeer::~FakePeer() {
  // Waits for the script, which still uses the socket. A script stuck on a silent client gets out
  // through the read timeout in fill.
  if (script_task_.joinable()) script_task_.join();
  boost::system::error_code ec;
  if (accept_task_.joinable()) {
    // A client that never came: unblock accept with a connection of our own
    // that ends at once.
    tcp::socket s(io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)), ec);
    s.close(ec);
    accept_task_.join();
  }
  acceptor_.close(ec);
}

std::string FakePeer::URL() const {
  return "ws://127.0.0.1:" + std::to_string(port_) + "/devtools/browser/fake";
}

void FakePeer::WaitConnected() {
  // A thread can be joined only once, so later calls return here. A handshake error is thrown by
  // the first call alone.
  if (connected_) return;
  accept_task_.join();
  connected_ = true;
  if (accept_error_) std::rethrow_exception(accept_error_);
}

void FakePeer::fill(size_t n) {
  WaitConnected();
  while (rbuf_.size() < n) {
    pollfd pfd{socket_.native_handle(), POLLIN, 0};
    // The 10 seconds apply to each wait for more bytes, not to the whole call.
    if (::poll(&pfd, 1, 10000) == 0) throw std::runtime_error("fake peer read timed out");
    char buf[65536];
    boost::system::error_code ec;
    const size_t got = socket_.read_some(asio::buffer(buf), ec);
    if (ec) throw std::runtime_error("fake peer read failed: " + ec.message());
    rbuf_.append(buf, got);
  }
}

WireFrame FakePeer::ReadFrame() {
  fill(2);
  WireFrame f;
  const auto b0 = static_cast<uint8_t>(rbuf_[0]);
  const auto b1 = static_cast<uint8_t>(rbuf_[1]);
  f.fin = (b0 & 0x80) != 0;
  f.opcode = b0 & 0x0F;
  f.masked = (b1 & 0x80) != 0;
  const uint8_t len7 = b1 & 0x7F;
  const size_t len_bytes = len7 == 126 ? 2 : (len7 == 127 ? 8 : 0);
  // Nothing is cut from rbuf_ until the end, so each fill counts from the start of the frame. For
  // a masked payload of 300 bytes: two length bytes, header 2 + 2 + 4 = 8, and the last fill asks
  // for 308.
  const size_t header = 2 + len_bytes + (f.masked ? 4 : 0);
  fill(header);
  uint64_t len = len7;
  if (len_bytes != 0) {
    len = 0;
    for (size_t i = 0; i < len_bytes; ++i) len = (len << 8) | static_cast<uint8_t>(rbuf_[2 + i]);
  }
  uint8_t key[4] = {};
  if (f.masked) std::memcpy(key, rbuf_.data() + 2 + len_bytes, 4);
  fill(header + len);
  f.payload = rbuf_.substr(header, len);
  rbuf_.erase(0, header + len);
  if (f.masked) {
    for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
  }
  return f;
}

std::string FakePeer::ReadMessage() {
  std::string out;
  for (;;) {
    WireFrame f = ReadFrame();
    // Control frames may come between the fragments of a message, so they are skipped without
    // ending it, close frames included.
    if (f.opcode >= 8) continue;
    out += f.payload;
    if (f.fin) return out;
  }
}

boost::json::object FakePeer::ReadCommand() { return boost::json::parse(ReadMessage()).as_object(); }

void FakePeer::WriteFrame(uint8_t opcode, bool fin, std::string_view payload) {
  WaitConnected();
  const std::string header = frameHeader(opcode, fin, payload.size());
  std::array<asio::const_buffer, 2> bufs{asio::buffer(header), asio::buffer(payload.data(), payload.size())};
  boost::system::error_code ec;
  asio::write(socket_, bufs, ec);
  if (ec) throw std::runtime_error("fake peer write failed: " + ec.message());
}

// Sends a header without its payload, so a test can announce a length and send fewer bytes or
// none.
void FakePeer::WriteFrameHeader(uint8_t opcode, bool fin, uint64_t length) {
  WaitConnected();
  boost::system::error_code ec;
  asio::write(socket_, asio::buffer(frameHeader(opcode, fin, length)), ec);
  if (ec) throw std::runtime_error("fake peer write failed: " + ec.message());
}

// result is pasted in as raw JSON; an empty sessionId leaves the field out.
void FakePeer::Reply(int64_t id, std::string_view result, std::string_view sessionId) {
  std::string msg = "{\"id\":" + std::to_string(id);
  if (!sessionId.empty()) msg += ",\"sessionId\":\"" + std::string(sessionId) + "\"";
  msg += ",\"result\":" + std::string(result) + "}";
  WriteText(msg);
}

void FakePeer::Event(std::string_view method, std::string_view params, std::string_view sessionId) {
  std::string msg = "{\"method\":\"" + std::string(method) + "\",\"params\":" + std::string(params);
  if (!sessionId.empty()) msg += ",\"sessionId\":\"" + std::string(sessionId) + "\"";
  msg += "}";
  WriteText(msg);
}

void FakePeer::CloseSocket() {
  WaitConnected();
  boost::system::error_code ec;
  // No close frame is sent: the client just sees the connection end.
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

void FakePeer::RunInBackground(std::function<void(FakePeer&)> script) {
  // Joins the handshake before the script starts, so the script's own calls find it done.
  WaitConnected();
  script_task_ = std::jthread([this, script = std::move(script)] {
    try {
      script(*this);
    } catch (...) {
      script_error_ = std::current_exception();
    }
  });
}

void FakePeer::Join() {
  if (script_task_.joinable()) script_task_.join();
  // The error is cleared as it is thrown, so a second Join does not throw it again.
  if (script_error_) std::rethrow_exception(std::exchange(script_error_, nullptr));
}

}  // namespace pixtrand::cdp::testing
