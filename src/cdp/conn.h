// The DevTools message transport: one WebSocket connection to the browser's
// DevTools endpoint that reads and writes one protocol message at a time.
//
// DialContext opens it with the plain RFC 6455 client handshake (no
// subprotocol, no extension, no extra headers). Every outgoing message is
// one masked, unfragmented text frame holding the JSON text and a line
// feed; incoming fragmented messages are joined. A ping frame reads as an
// empty message (no pong is sent), a close frame as ErrEndOfStream, any
// other non-text frame as ErrInvalidWebsocketMessage.
//
// The handshake is written and read with Boost.Beast's HTTP layer and the
// frames with the small codec in conn.cpp rather than with
// beast::websocket::stream, because that stream fails the connection on
// text frames that are not valid UTF-8 (the driver must replace such bytes
// with U+FFFD instead), answers pings itself, and does not allow one thread
// to read while another writes.
//
// One incoming message may hold at most kMaxMessageSize bytes; a larger one
// fails the read with ErrMessageTooLarge before its payload is buffered,
// which ends the connection cleanly (outgoing messages have no limit).
//
// Thread-safety: Read is called from one task (the browser connection's
// reader) and Write from one other task (its writer); a read and a write
// may run at the same time. Close may be called from any thread, any number
// of times; it ends a Read or Write waiting in another task. The object is
// destroyed after both tasks have finished.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cdp/logf.h"
#include "cdp/message.h"

namespace pixtrand::cdp {

// How the browser connection uses its connection.
class Transport {
 public:
  virtual ~Transport() = default;
  // Fills msg from the next message; blocks until data comes, the
  // connection fails or Close is called. ctx is not consulted.
  virtual base::Status Read(const base::Context& ctx, CdpMessage& msg) = 0;
  // Sends msg. ctx is not consulted.
  virtual base::Status Write(const base::Context& ctx, const CdpMessage& msg) = 0;
  virtual base::Status Close() = 0;
};

class Conn;
using ConnOption = std::function<void(Conn&)>;

// Sets the debug function that receives "-> %s" and "<- %s" with every raw
// message sent and received (absent: no debug output).
ConnOption WithConnDebugf(LogFunc f);

class Conn final : public Transport {
 public:
  // The ceiling of one incoming message: 512 MiB. The largest reply a
  // render produces is a full-height screenshot; Chromium draws at most
  // 16,384 pixels on a side, so at the default maximum width of 3,000
  // pixels even a PNG that does not compress at all (4 bytes a pixel) is
  // under 200 MB, under 270 MB as base64 text.
  static constexpr size_t kMaxMessageSize = size_t{512} << 20;

  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  base::Status Read(const base::Context& ctx, CdpMessage& msg) override;
  base::Status Write(const base::Context& ctx, const CdpMessage& msg) override;
  base::Status Close() override;

  // Encodes msg as the complete frame Write would send (header, mask and
  // payload) into the reused write buffer and returns a view of it; for
  // measuring the encoder.
  base::Result<std::string_view> EncodeFrame(const CdpMessage& msg);

 private:
  friend base::Result<std::unique_ptr<Conn>> DialContext(const base::Context&, std::string_view,
                                                         const std::vector<ConnOption>&);
  friend ConnOption WithConnDebugf(LogFunc f);

  struct FrameHeader {
    bool fin = false;
    bool rsv = false;
    uint8_t opcode = 0;
    bool masked = false;
    uint64_t length = 0;
    uint8_t key[4] = {};
  };

  Conn();
  base::Result<std::string_view> buildFrame(const CdpMessage& msg, bool log);
  base::Status handshake(const base::Context& ctx, std::string_view url);
  base::Status fill(size_t need);
  base::Status readHeader(FrameHeader& h);
  base::Status readPayload(const FrameHeader& h, char* dst);
  base::Status discardPayload(const FrameHeader& h);
  base::Status appendPayload(const FrameHeader& h, std::string& buf);
  base::Error socketError(const boost::system::error_code& ec) const;

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::atomic<bool> closed_{false};

  // Reader side: bytes received and not yet consumed are rbuf_[rpos_, rend_).
  std::unique_ptr<char[]> rbuf_;
  size_t rcap_ = 0;
  size_t rpos_ = 0;
  size_t rend_ = 0;

  // Writer side: one buffer reused for every frame.
  std::string wbuf_;
  std::mt19937 mask_rng_;

  LogFunc debugf_;
};

// Opens the connection to url ("ws://host:port/path"). ctx bounds the TCP
// connect and the handshake; when it ends first its error is returned. The
// options are applied after the handshake, in order.
base::Result<std::unique_ptr<Conn>> DialContext(const base::Context& ctx, std::string_view url,
                                                const std::vector<ConnOption>& options = {});

}  // namespace pixtrand::cdp
