// FakePeer: a scripted DevTools endpoint for tests and benchmarks. It
// listens on 127.0.0.1, accepts one WebSocket connection (Boost.Beast's
// server handshake) and then speaks raw frames, so a test can check every
// frame the driver sends and send any frame it likes (fragments, pings,
// binary, bytes that are not UTF-8).
//
// Used from one thread at a time: the test thread, or one background
// script started with RunInBackground. Failures throw std::runtime_error.
// A read gives up after 10 s without data.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace pixtrand::cdp::testing {

struct WireFrame {
  bool fin = false;
  uint8_t opcode = 0;
  bool masked = false;
  std::string payload;  // unmasked
};

class FakePeer {
 public:
  // extra: bytes sent in the same write as the handshake response.
  explicit FakePeer(std::string extra_after_handshake = "");
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  // ws://127.0.0.1:<port>/devtools/browser/fake
  std::string URL() const;
  int Port() const { return port_; }

  // Waits until a client has connected and finished the handshake.
  void WaitConnected();
  // The client's handshake request as received.
  const std::string& HandshakeRequest() const { return request_; }

  WireFrame ReadFrame();
  // The next text message (fragments joined; control frames skipped).
  std::string ReadMessage();
  // The next message parsed as a JSON object.
  boost::json::object ReadCommand();

  void WriteFrame(uint8_t opcode, bool fin, std::string_view payload);
  void WriteText(std::string_view payload) { WriteFrame(1, true, payload); }
  // Only the header of a frame announcing a payload of length bytes.
  void WriteFrameHeader(uint8_t opcode, bool fin, uint64_t length);
  // A reply {"id":id,"result":result} (result is JSON text).
  void Reply(int64_t id, std::string_view result = "{}", std::string_view sessionId = "");
  // An event {"method":method,"params":params}.
  void Event(std::string_view method, std::string_view params = "{}", std::string_view sessionId = "");
  // Closes the TCP connection without a close frame.
  void CloseSocket();

  // Runs script on a task owned by the peer; Join waits for it and
  // rethrows its failure.
  void RunInBackground(std::function<void(FakePeer&)> script);
  void Join();

 private:
  void fill(size_t n);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::socket socket_;
  int port_ = 0;
  std::string extra_;
  std::string request_;
  std::string rbuf_;
  std::jthread accept_task_;
  std::exception_ptr accept_error_;
  bool connected_ = false;
  std::jthread script_task_;
  std::exception_ptr script_error_;
};

}  // namespace pixtrand::cdp::testing
