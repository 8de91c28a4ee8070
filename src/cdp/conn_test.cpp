/*
 * Exercises Conn over its wire format against a FakePeer, which stands in for the browser's end of
 * the WebSocket. dial connects the two and command builds the messages to write; the peer then
 * hands back the frames it received, or sends frames that are whole, split or merely announced,
 * for Conn to read. Tests share no state: each makes its own peer, and the table-driven ones make
 * a new peer and connection per case. The peer is declared ahead of its Conn and so outlives it.
 */
#include "cdp/conn.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/text.h"
#include "cdp/errors.h"
#include "cdp/testing/fake_peer.h"

namespace pixtrand::cdp {
namespace {

using testing::FakePeer;

// The fatal ASSERT macros need a function returning void, so a failed dial is recorded with
// ADD_FAILURE and shows up as null. Callers must assert on the result before using it.
std::unique_ptr<Conn> dial(FakePeer& peer, std::vector<ConnOption> opts = {}) {
  auto conn = DialContext(base::Context::Background(), peer.URL(), opts);
  if (!conn) ADD_FAILURE() << conn.error().Message();
  peer.WaitConnected();
  return conn ? std::move(*conn) : nullptr;
}

// Empty params leave m.params unset, and the tests rely on that: the encoded command then has no
// "params" member at all.
CdpMessage command(int64_t id, std::string method, std::string params = "", std::string session = "") {
  CdpMessage m;
  m.id = id;
  m.method = std::move(method);
  m.sessionId = std::move(session);
  if (!params.empty()) m.params = json::RawMessage(std::move(params));
  return m;
}

TEST(ConnTest, HandshakeIsThePlainClientHandshake) {
  FakePeer peer;
  auto conn = dial(peer);
  ASSERT_TRUE(conn);
  // Lowering the whole request makes the checks below blind to case, as HTTP header names are.
  const std::string req = base::ToLower(peer.HandshakeRequest());
  EXPECT_TRUE(req.starts_with("get /devtools/browser/fake http/1.1\r\n")) << req;
  std::vector<std::string> names;
  for (const auto& line : base::Split(req, '\n')) {
    // Only the first colon ends the name, since a value may hold more of them. The vectors compare
    // in order, so an added, missing or moved header fails the test.
    const auto colon = line.find(':');
    if (colon != std::string::npos && !line.starts_with("get ")) names.push_back(line.substr(0, colon));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"host", "upgrade", "connection", "sec-websocket-key",
                                             "sec-websocket-version"}));
}

TEST(ConnTest, EachCommandIsOneMaskedFinalTextFrameEndingInALineFeed) {
  FakePeer peer;
  auto conn = dial(peer);
  ASSERT_TRUE(conn);

  ASSERT_TRUE(conn->Write({}, command(1, "Page.enable")));
  auto f = peer.ReadFrame();
  EXPECT_TRUE(f.fin);
  EXPECT_TRUE(f.masked);
  EXPECT_EQ(f.opcode, 1);
  EXPECT_EQ(f.payload, "{\"id\":1,\"method\":\"Page.enable\"}\n");

  ASSERT_TRUE(conn->Write({}, command(2, "Page.navigate", R"({"url":"x"})", "S")));
  // With everything set, the members come in the order id, sessionId, method, params. The
  // comparison is on the exact text, so a change of order fails as well.
  EXPECT_EQ(peer.ReadFrame().payload,
            "{\"id\":2,\"sessionId\":\"S\",\"method\":\"Page.navigate\",\"params\":{\"url\":\"x\"}}\n");

  // A command of several megabytes still leaves as a single frame.
  const std::string big(5 << 20, 'x');
  base::Status written;
  // The write gets a thread of its own because 5 MiB may not fit in the socket's buffers: Write
  // could then block until the peer reads, which this thread does next. The join must come before
  // written is looked at.
  std::jthread writer(
      [&] { written = conn->Write({}, command(3, "Runtime.evaluate", "{\"expression\":\"" + big + "\"}")); });
  f = peer.ReadFrame();
  writer.join();
  EXPECT_TRUE(written);
  EXPECT_TRUE(f.fin);
  EXPECT_TRUE(f.masked);
  EXPECT_EQ(f.opcode, 1);
  EXPECT_EQ(f.payload,
            "{\"id\":3,\"method\":\"Runtime.evaluate\",\"params\":{\"expression\":\"" + big + "\"}}\n");
}

TEST(ConnTest, ReadsWholeMessagesWhateverTheFraming) {
  // A frame the peer sends right behind its handshake response is read first.
  FakePeer peer(std::string("\x81\x0a{\"id\":99}\n", 12));
  // The callback captures debug and mu by reference, so both are declared before conn and are
  // destroyed after it.
  std::vector<std::string> debug;
  std::mutex mu;
  auto conn = dial(peer, {WithConnDebugf([&](fmt::string_view format, fmt::format_args args) {
                     std::lock_guard lock(mu);
                     debug.push_back(FormatLog(format, args));
                   })});
  ASSERT_TRUE(conn);

  CdpMessage m;
  // The peer's 12 initial bytes are a two-byte header, 0x81 for a final text frame and 0x0a for a
  // length of 10, then nine characters of JSON and a line feed.
  ASSERT_TRUE(conn->Read({}, m));
  EXPECT_EQ(m.id, 99);

  // One text frame and two continuations, of which only the last is final. The cuts fall inside
  // the JSON, so no fragment could be parsed by itself.
  peer.WriteFrame(1, false, R"({"id":7,)");
  peer.WriteFrame(0, false, R"("result":{"v")");
  peer.WriteFrame(0, true, R"(:"\u00fc"}})");
  m = {};
  ASSERT_TRUE(conn->Read({}, m));
  EXPECT_EQ(m.id, 7);
  // Both raw strings spell out the six characters of the escape, so this also shows that result
  // keeps the text as sent instead of decoding it.
  EXPECT_EQ(m.result.text(), R"({"v":"\u00fc"})");

  // A ping reads as an empty message and is not answered.
  peer.WriteFrame(9, true, "hello");
  m = {};
  ASSERT_TRUE(conn->Read({}, m));
  EXPECT_EQ(m.id, 0);
  EXPECT_EQ(m.method, "");
  // The absence of a pong can't be awaited, so a command is sent instead: a pong would have left
  // earlier and would be the next frame, with opcode 10 instead of 1.
  ASSERT_TRUE(conn->Write({}, command(8, "Log.enable")));
  const auto next = peer.ReadFrame();
  EXPECT_EQ(next.opcode, 1) << "a pong was sent";

  ASSERT_TRUE(conn->Write({}, command(9, "CSS.enable")));
  (void)peer.ReadFrame();
  std::lock_guard lock(mu);
  // Three reads and two writes give five entries: the fragmented message is logged once, joined,
  // and the ping gets a line of its own.
  EXPECT_EQ(debug, (std::vector<std::string>{
                       "<- {\"id\":99}\n", "<- {\"id\":7,\"result\":{\"v\":\"\\u00fc\"}}",
                       "received ping frame, ignoring...", "-> {\"id\":8,\"method\":\"Log.enable\"}\n",
                       "-> {\"id\":9,\"method\":\"CSS.enable\"}\n"}));
}

TEST(ConnTest, ReplacesInvalidUTF8AndRejectsDuplicateMembers) {
  FakePeer peer;
  auto conn = dial(peer);
  ASSERT_TRUE(conn);
  peer.WriteText("{\"id\":1,\"method\":\"\xff\xfe\"}");
  CdpMessage m;
  ASSERT_TRUE(conn->Read({}, m));
  // The replacement goes byte by byte: two invalid bytes give two U+FFFD characters, not one for
  // the run.
  EXPECT_EQ(m.method, "\uFFFD\uFFFD");

  peer.WriteText(R"({"id":2,"result":{},"result":{}})");
  m = {};
  auto st = conn->Read({}, m);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("duplicate member name \"result\""), std::string::npos);
}

TEST(ConnTest, StreamEndsAndFailures) {
  const struct {
    const char* name;
    uint8_t opcode;
    bool fin;
    base::Error want;
  } cases[] = {
      {"close frame", 8, true, ErrEndOfStream},
      {"binary frame", 2, true, ErrInvalidWebsocketMessage},
      {"pong frame", 10, true, ErrInvalidWebsocketMessage},
      {"continuation without a start", 0, true, ErrInvalidWebsocketMessage},
  };
  for (const auto& c : cases) {
    FakePeer peer;
    auto conn = dial(peer);
    ASSERT_TRUE(conn);
    // The payload is valid JSON in every case, so a failure can only come from the opcode or the
    // frame's place in the stream.
    peer.WriteFrame(c.opcode, c.fin, "{}");
    CdpMessage m;
    auto st = conn->Read({}, m);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error(), c.want) << c.name << ": " << st.error().Message();
  }
}

// A message above the ceiling fails the read by identity as soon as its
// size is announced: the peer sends no payload and closes, so a reader that
// waited for the payload would see the end of the stream instead.
TEST(ConnTest, AMessageAboveTheCeilingFailsBeforeItsPayloadIsRead) {
  constexpr uint64_t kMax = Conn::kMaxMessageSize;
  const struct {
    const char* name;
    std::string first;  // a whole first fragment, or nothing
    uint8_t opcode;     // of the announced frame
    uint64_t length;
  } cases[] = {
      {"one frame a byte above", "", 1, kMax + 1},
      {"the largest length a frame can announce", "", 1, (uint64_t{1} << 63) - 1},
      {"a continuation that takes the message a byte above", R"({"id":1,)", 0, kMax - 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer;
    auto conn = dial(peer);
    ASSERT_TRUE(conn);
    // In the last case the first fragment has 8 bytes, and 8 + (kMax - 7) = kMax + 1. The
    // announced frame is below the ceiling by itself, so only a check on the running total catches
    // it.
    if (!c.first.empty()) peer.WriteFrame(1, false, c.first);
    peer.WriteFrameHeader(c.opcode, true, c.length);
    peer.CloseSocket();
    CdpMessage m;
    const auto st = conn->Read({}, m);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrMessageTooLarge)) << st.error().Message();
  }
}

TEST(ConnTest, CloseEndsAWaitingRead) {
  FakePeer peer;
  auto conn = dial(peer);
  ASSERT_TRUE(conn);
  base::Status result;
  // Nothing makes Close wait until Read has begun, so the read must fail in either order. The peer
  // sends nothing that could end it otherwise.
  std::jthread reader([&] {
    CdpMessage m;
    result = conn->Read({}, m);
  });
  ASSERT_TRUE(conn->Close());
  reader.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(conn->Write({}, command(1, "Page.enable")));
}

TEST(ConnTest, DialFailures) {
  {
    FakePeer peer;
    const int port = peer.Port();
    // Cancelled before the dial while the peer is there to connect to, so the error has to come
    // from the context.
    auto cancelled = base::WithCancel(base::Context::Background());
    cancelled.cancel();
    auto conn = DialContext(cancelled.ctx, peer.URL());
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error(), base::Canceled);
    (void)port;
  }
  // The message must name the scheme, which tells a rejected URL from a failed connection.
  auto bad = DialContext(base::Context::Background(), "http://127.0.0.1:1/x");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("scheme"), std::string::npos);
}

}  // namespace
}  // namespace pixtrand::cdp
