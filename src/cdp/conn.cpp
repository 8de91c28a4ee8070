#include "cdp/conn.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <boost/url/parse.hpp>
#include <cstring>
#include <new>
#include <stdexcept>

#include "base/text.h"
#include "cdp/errors.h"

namespace pixtrand::cdp {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Need not fit a message, because large payloads bypass this buffer, but it must hold at least
// kMaxHeaderSize bytes, the most that fill is asked for.
constexpr size_t kReadBufferSize = 64 * 1024;
constexpr size_t kMaxHeaderSize = 14;  // 2 + 8 length bytes + 4 mask bytes

enum Opcode : uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// XORs data with the 4-byte key, 8 bytes at a time.
void applyMask(char* data, size_t n, const uint8_t key[4]) {
  // k8 is the key twice over with key[0] in the lowest byte, which a little-endian machine stores
  // first, so byte i of each block meets key[i % 4].
  uint64_t k8 = 0;
  for (int i = 0; i < 8; ++i) k8 |= uint64_t{key[i % 4]} << (8 * i);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, data + i, 8);
    v ^= k8;
    std::memcpy(data + i, &v, 8);
  }
  // The tail starts at a multiple of 8, so i % 4 is still in step with the key: for n = 11, one
  // block is done above and bytes 8, 9 and 10 take key[0], key[1] and key[2].
  for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ key[i % 4]);
}

// Header lists may hold several tokens in any case: "keep-alive, Upgrade" splits into "keep-alive"
// and " Upgrade", and the second matches "upgrade" once trimmed.
bool containsToken(std::string_view list, std::string_view token) {
  for (const std::string& part : base::Split(list, ',')) {
    if (boost::beast::iequals(base::TrimSpace(part), token)) return true;
  }
  return false;
}

}  // namespace

ConnOption WithConnDebugf(LogFunc f) {
  // Copies f rather than moving it, so one option can be applied to several connections.
  return [f = std::move(f)](Conn& c) { c.debugf_ = f; };
}

Conn::Conn()
    : socket_(io_),
      rbuf_(new char[kReadBufferSize]),
      rcap_(kReadBufferSize),
      mask_rng_(std::random_device{}()) {
  wbuf_.reserve(4096);
}

// The descriptor is released here and not in Close, which only shuts the stream down. The error
// code overload keeps the destructor from throwing.
Conn::~Conn() {
  boost::system::error_code ec;
  socket_.close(ec);
}

base::Result<std::unique_ptr<Conn>> DialContext(const base::Context& ctx, std::string_view url,
                                                const std::vector<ConnOption>& options) {
  // The constructor is private, which rules out std::make_unique. If the handshake fails, the
  // destructor closes the half-open socket.
  std::unique_ptr<Conn> conn(new Conn());
  if (auto st = conn->handshake(ctx, url); !st) return std::unexpected(st.error());
  for (const auto& opt : options) {
    if (opt) opt(*conn);
  }
  return conn;
}

base::Status Conn::handshake(const base::Context& ctx, std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed)
    return base::Fail("invalid websocket url " + base::Quote(url) + ": " + parsed.error().message());
  const boost::urls::url_view u = *parsed;
  if (!boost::beast::iequals(u.scheme(), "ws")) {
    return base::Fail("unsupported websocket url scheme " + base::Quote(u.scheme()));
  }
  const std::string host = u.host_address();
  const std::string port = u.has_port() ? std::string(u.port()) : "80";
  std::string target(u.encoded_target());
  if (target.empty()) target = "/";
  const std::string host_header(u.encoded_host_and_port());

  // The resolve below blocks without looking at ctx, so a scope that has already ended has to
  // return here.
  if (ctx.Done()) return std::unexpected(ctx.Err());
  boost::system::error_code ec;
  tcp::resolver resolver(io_);
  const auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return base::Fail("failed to resolve " + base::Quote(host) + ": " + ec.message());

  boost::beast::websocket::detail::sec_ws_key_type key;
  boost::beast::websocket::detail::make_sec_ws_key(key);
  boost::beast::websocket::detail::sec_ws_accept_type want_accept;
  boost::beast::websocket::detail::make_sec_ws_accept(want_accept,
                                                      boost::beast::string_view(key.data(), key.size()));

  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host_header);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, std::string_view(key.data(), key.size()));
  req.set(http::field::sec_websocket_version, "13");

  boost::beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.body_limit(0);
  boost::system::error_code result;
  // Written and read only by handlers running inside io_.run() and by this thread after it, hence
  // no lock or atomic.
  bool canceled = false;

  // The scope ending closes the socket from the I/O loop, which makes the
  // pending operation fail.
  base::DoneCallback on_done(ctx, [this, &canceled] {
    asio::post(io_, [this, &canceled] {
      canceled = true;
      boost::system::error_code ignored;
      socket_.close(ignored);
    });
  });

  asio::async_connect(socket_, endpoints, [&](const boost::system::error_code& e, const tcp::endpoint&) {
    // Closing the socket cannot undo a step that has already succeeded, so each step checks
    // canceled before it starts the next one.
    if (e || canceled) {
      result = e ? e : asio::error::operation_aborted;
      return;
    }
    http::async_write(socket_, req, [&](const boost::system::error_code& e2, size_t) {
      if (e2 || canceled) {
        result = e2 ? e2 : asio::error::operation_aborted;
        return;
      }
      http::async_read(socket_, buffer, parser,
                       [&](const boost::system::error_code& e3, size_t) { result = e3; });
    });
  });
  // Returns once the chain of handlers has finished. They capture locals by reference, which stay
  // alive because this call blocks.
  io_.run();
  // Checked before result: a cancelled handshake also leaves a socket error there, and the caller
  // should get the scope's error instead.
  if (canceled || ctx.Done()) return std::unexpected(ctx.Err() ? ctx.Err() : base::Canceled);
  if (result) return base::Fail("websocket handshake failed: " + result.message());

  // Commands are small and latency-bound: no Nagle delay.
  socket_.set_option(tcp::no_delay(true), ec);

  const auto& res = parser.get();
  if (res.result() != http::status::switching_protocols) {
    return base::Fail("websocket handshake failed: unexpected HTTP response status " +
                      std::to_string(res.result_int()) + " " + std::string(res.reason()));
  }
  if (!boost::beast::iequals(res[http::field::upgrade], "websocket")) {
    return base::Fail("websocket handshake failed: missing or bad Upgrade header");
  }
  if (!containsToken(res[http::field::connection], "upgrade")) {
    return base::Fail("websocket handshake failed: missing or bad Connection header");
  }
  // The expected value was derived from the random key of this request, so a match shows that the
  // peer answered this very handshake. Base64 is case-sensitive, hence the exact comparison.
  if (res[http::field::sec_websocket_accept] != std::string_view(want_accept.data(), want_accept.size())) {
    return base::Fail("websocket handshake failed: bad Sec-WebSocket-Accept header");
  }
  if (res.count(http::field::sec_websocket_extensions) != 0 ||
      res.count(http::field::sec_websocket_protocol) != 0) {
    return base::Fail(
        "websocket handshake failed: the server chose an extension or subprotocol not asked for");
  }

  // Frames the browser sent right behind its handshake response are the
  // first bytes the reader sees.
  const auto extra = buffer.data();
  const size_t n = extra.size();
  // The HTTP buffer grows on its own and may hold more than the read buffer's default capacity.
  if (n > rcap_) {
    rbuf_.reset(new char[n]);
    rcap_ = n;
  }
  std::memcpy(rbuf_.get(), extra.data(), n);
  rpos_ = 0;
  rend_ = n;
  return base::Ok();
}

// Only the end of the stream gets an error that callers can compare by identity; other failures
// keep just their text.
base::Error Conn::socketError(const boost::system::error_code& ec) const {
  if (ec == asio::error::eof) return ErrEndOfStream;
  return base::Error::New(ec.message());
}

// Makes at least need unread bytes available in one piece at rpos_. need must not exceed rcap_, or
// the loop could not make progress. May move the unread bytes, so pointers into rbuf_ do not
// survive a call.
base::Status Conn::fill(size_t need) {
  if (rend_ - rpos_ >= need) return base::Ok();
  if (rpos_ > 0) {
    std::memmove(rbuf_.get(), rbuf_.get() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  // rpos_ is 0 by now, so rend_ is the number of unread bytes. Each read takes whatever fits,
  // often several small frames at once.
  while (rend_ < need) {
    boost::system::error_code ec;
    const size_t n = socket_.read_some(asio::buffer(rbuf_.get() + rend_, rcap_ - rend_), ec);
    if (ec) return std::unexpected(socketError(ec));
    rend_ += n;
  }
  return base::Ok();
}

// Works in two steps because the first two bytes tell how long the header is. 0x81 0x0A is a final
// text frame of 10 bytes with a 2-byte header; a second byte of 0x7E means that two length bytes
// follow, so 0x01 0x2C gives 300.
base::Status Conn::readHeader(FrameHeader& h) {
  if (auto st = fill(2); !st) return st;
  const auto b0 = static_cast<uint8_t>(rbuf_[rpos_]);
  const auto b1 = static_cast<uint8_t>(rbuf_[rpos_ + 1]);
  h.fin = (b0 & 0x80) != 0;
  h.rsv = (b0 & 0x70) != 0;
  h.opcode = b0 & 0x0F;
  h.masked = (b1 & 0x80) != 0;
  const uint8_t len7 = b1 & 0x7F;
  const size_t len_bytes = len7 == 126 ? 2 : (len7 == 127 ? 8 : 0);
  const size_t size = 2 + len_bytes + (h.masked ? 4 : 0);
  if (auto st = fill(size); !st) return st;
  // Taken only after the second fill, which may have shifted the buffer.
  const auto* p = reinterpret_cast<const uint8_t*>(rbuf_.get() + rpos_ + 2);
  if (len_bytes == 0) {
    h.length = len7;
  } else {
    h.length = 0;
    for (size_t i = 0; i < len_bytes; ++i) h.length = (h.length << 8) | p[i];
  }
  if (h.masked) std::memcpy(h.key, p + len_bytes, 4);
  rpos_ += size;
  return base::Ok();
}

// dst must have room for h.length bytes. Unmasks in place once the whole payload has arrived.
base::Status Conn::readPayload(const FrameHeader& h, char* dst) {
  const size_t n = h.length;
  const size_t buffered = std::min(n, rend_ - rpos_);
  std::memcpy(dst, rbuf_.get() + rpos_, buffered);
  rpos_ += buffered;
  if (buffered < n) {
    // Large payloads go straight from the socket into their buffer.
    boost::system::error_code ec;
    // The buffer is drained at this point, so reading past it keeps the byte order. Blocks until
    // the rest is complete and never takes bytes of the next frame.
    asio::read(socket_, asio::buffer(dst + buffered, n - buffered), ec);
    if (ec) return std::unexpected(socketError(ec));
  }
  if (h.masked) applyMask(dst, n, h.key);
  return base::Ok();
}

// Skips the payload in pieces through the read buffer, so its length may exceed rcap_.
base::Status Conn::discardPayload(const FrameHeader& h) {
  uint64_t left = h.length;
  while (left > 0) {
    if (rend_ == rpos_) {
      if (auto st = fill(1); !st) return st;
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(left, rend_ - rpos_));
    rpos_ += take;
    left -= take;
  }
  return base::Ok();
}

base::Status Conn::appendPayload(const FrameHeader& h, std::string& buf) {
  const size_t old = buf.size();
  // buf never grows past the ceiling, so the subtraction cannot wrap, whereas adding an announced
  // 64-bit length to old might. With 8 bytes held, a frame may bring at most kMaxMessageSize - 8
  // more.
  if (h.length > kMaxMessageSize - old) {
    return std::unexpected(base::Error::WithCause(
        "websocket message too large: more than " + std::to_string(kMaxMessageSize) + " bytes",
        ErrMessageTooLarge));
  }
  base::Status st = base::Ok();
  try {
    // Avoids zeroing memory that the payload overwrites anyway. On a failed read the string goes
    // back to its old size, so no unwritten bytes become part of it.
    buf.resize_and_overwrite(old + h.length, [&](char* p, size_t) {
      st = readPayload(h, p + old);
      return st ? old + h.length : old;
    });
  } catch (const std::bad_alloc&) {
    return base::Fail("websocket message too large: " + std::to_string(h.length) + " bytes");
  } catch (const std::length_error&) {
    return base::Fail("websocket message too large: " + std::to_string(h.length) + " bytes");
  }
  return st;
}

base::Status Conn::Read(const base::Context&, CdpMessage& msg) {
  FrameHeader h;
  if (auto st = readHeader(h); !st) return st;
  if (h.rsv) {
    Logf(debugf_, "unknown OpCode: {}", static_cast<int>(h.opcode));
    return std::unexpected(ErrInvalidWebsocketMessage);
  }
  switch (h.opcode) {
    case kPing:
      if (auto st = discardPayload(h); !st) return st;
      Logf(debugf_, "received ping frame, ignoring...");
      return base::Ok();
    case kClose: Logf(debugf_, "received close frame"); return std::unexpected(ErrEndOfStream);
    case kText: break;
    default:
      Logf(debugf_, "unknown OpCode: {}", static_cast<int>(h.opcode));
      return std::unexpected(ErrInvalidWebsocketMessage);
  }

  auto buf = std::make_shared<std::string>();
  if (auto st = appendPayload(h, *buf); !st) return st;
  while (!h.fin) {
    if (auto st = readHeader(h); !st) return st;
    if (h.rsv) return std::unexpected(ErrInvalidWebsocketMessage);
    switch (h.opcode) {
      case kContinuation:
        if (auto st = appendPayload(h, *buf); !st) return st;
        break;
      case kPing:
      case kPong:  // control frames may come between the fragments of a message
        if (auto st = discardPayload(h); !st) return st;
        h.fin = false;
        break;
      case kClose: Logf(debugf_, "received close frame"); return std::unexpected(ErrEndOfStream);
      default:
        Logf(debugf_, "unknown OpCode: {}", static_cast<int>(h.opcode));
        return std::unexpected(ErrInvalidWebsocketMessage);
    }
  }
  Logf(debugf_, "<- {}", std::string_view(*buf));
  std::shared_ptr<const std::string> owner = std::move(buf);
  return DecodeMessage(*owner, owner, msg);
}

// The view points into wbuf_ and is valid until the next EncodeFrame or Write, so this must not
// run alongside Write.
base::Result<std::string_view> Conn::EncodeFrame(const CdpMessage& msg) { return buildFrame(msg, false); }

base::Result<std::string_view> Conn::buildFrame(const CdpMessage& msg, bool log) {
  // The payload is encoded behind room for the largest header, so that the
  // header goes right in front of it and the frame leaves in one write.
  wbuf_.clear();
  wbuf_.append(kMaxHeaderSize, '\0');
  if (auto st = EncodeMessage(msg, wbuf_); !st) return std::unexpected(st.error());
  const size_t n = wbuf_.size() - kMaxHeaderSize;
  if (log) Logf(debugf_, "-> {}", std::string_view(wbuf_).substr(kMaxHeaderSize));
  const size_t len_bytes = n < 126 ? 0 : (n < 65536 ? 2 : 8);
  const size_t header = 2 + len_bytes + 4;
  auto* h = reinterpret_cast<uint8_t*>(wbuf_.data() + kMaxHeaderSize - header);
  h[0] = 0x80 | kText;  // final frame: the whole message in one frame
  if (len_bytes == 0) {
    h[1] = 0x80 | static_cast<uint8_t>(n);
  } else {
    h[1] = 0x80 | (len_bytes == 2 ? 126 : 127);
    for (size_t i = 0; i < len_bytes; ++i) h[2 + i] = static_cast<uint8_t>(n >> (8 * (len_bytes - 1 - i)));
  }
  const uint32_t r = mask_rng_();
  uint8_t* key = h + 2 + len_bytes;
  std::memcpy(key, &r, 4);
  applyMask(wbuf_.data() + kMaxHeaderSize, n, key);
  return std::string_view(reinterpret_cast<const char*>(h), header + n);
}

base::Status Conn::Write(const base::Context&, const CdpMessage& msg) {
  auto frame = buildFrame(msg, true);
  if (!frame) return std::unexpected(frame.error());
  boost::system::error_code ec;
  asio::write(socket_, asio::buffer(frame->data(), frame->size()), ec);
  if (ec) return std::unexpected(socketError(ec));
  return base::Ok();
}

base::Status Conn::Close() {
  // The atomic exchange lets a single caller through to the shutdown, whichever thread it is on;
  // later calls succeed at once.
  if (closed_.exchange(true)) return base::Ok();
  // shutdown, not close: the descriptor stays valid for a Read that is
  // waiting on it in another task, which then sees the end of the stream.
  if (::shutdown(socket_.native_handle(), SHUT_RDWR) != 0) {
    return base::Fail(std::string("failed to close connection: ") + std::strerror(errno));
  }
  return base::Ok();
}

}  // namespace pixtrand::cdp
