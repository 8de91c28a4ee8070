// DevTools driver hot paths, against a scripted DevTools peer on loopback:
// - a reply carrying an 8 MB base64 `data` string, read through the real
//   transport and decoded into bytes (target: >= 500 MB/s of reply text);
// - sequential small command round trips through a Browser (target:
//   >= 10,000 per second);
// - encoding a 4 MB command into its WebSocket frame (target: >= 1 GB/s).
#include <benchmark/benchmark.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <string>

#include "cdp/browser.h"
#include "cdp/conn.h"
#include "cdp/json.h"
#include "cdp/proto/page.h"
#include "cdp/proto/runtime.h"
#include "cdp/testing/fake_peer.h"

namespace pixtrand::cdp {
namespace {

using testing::FakePeer;

constexpr size_t kReplyDataSize = 8 << 20;  // base64 text of the reply
constexpr size_t kCommandSize = 4 << 20;    // expression text of the command

std::string base64Payload(size_t text_size) {
  std::string bytes(text_size / 4 * 3, '\0');
  uint32_t x = 12345;
  for (auto& c : bytes) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return json::EncodeBase64(bytes);
}

int64_t idOf(std::string_view msg) {
  const auto pos = msg.find("\"id\":");
  int64_t id = 0;
  if (pos != std::string_view::npos) std::from_chars(msg.data() + pos + 5, msg.data() + msg.size(), id);
  return id;
}

// Conn::Read of the reply and decoding of its result into bytes.
void BM_LargeReplyThroughTransport(benchmark::State& state) {
  const std::string reply = "{\"id\":1,\"result\":{\"data\":\"" + base64Payload(kReplyDataSize) + "\"}}";
  FakePeer peer;
  auto conn = DialContext(base::Context::Background(), peer.URL());
  if (!conn) {
    state.SkipWithError(conn.error().Message().c_str());
    return;
  }
  std::atomic<bool> stop{false};
  peer.RunInBackground([&](FakePeer& p) {
    try {
      while (!stop) p.WriteText(reply);
    } catch (const std::exception&) {
      // the connection was closed at the end of the run
    }
  });
  size_t decoded = 0;
  for (auto _ : state) {
    CdpMessage msg;
    if (auto st = (*conn)->Read({}, msg); !st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    page::CaptureScreenshotReturns out;
    if (auto st = json::Unmarshal(msg.result, out); !st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    decoded = out.data.bytes.size();
    benchmark::DoNotOptimize(out.data.bytes.data());
  }
  stop = true;
  conn->reset();  // closing the socket makes a write the peer is blocked in fail
  peer.Join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
  state.counters["decoded_bytes"] = static_cast<double>(decoded);
}
BENCHMARK(BM_LargeReplyThroughTransport)->Unit(benchmark::kMillisecond)->UseRealTime();

// A whole "Page.captureScreenshot" round trip through a Browser: the
// command goes out, the peer answers with the 8 MB reply, the caller gets bytes.
void BM_LargeReplyThroughBrowser(benchmark::State& state) {
  const std::string data = base64Payload(kReplyDataSize);
  FakePeer peer;
  auto scope = base::WithCancel(base::Context::Background());
  auto browser = Browser::NewBrowser(scope.ctx, peer.URL());
  if (!browser) {
    state.SkipWithError(browser.error().Message().c_str());
    return;
  }
  peer.RunInBackground([&](FakePeer& p) {
    try {
      for (;;) {
        const int64_t id = idOf(p.ReadMessage());
        p.WriteText("{\"id\":" + std::to_string(id) + ",\"result\":{\"data\":\"" + data + "\"}}");
      }
    } catch (const std::exception&) {
    }
  });
  page::CaptureScreenshotParams params;
  params.format = "png";
  params.fromSurface = true;
  for (auto _ : state) {
    auto shot = Execute(scope.ctx, **browser, params);
    if (!shot) {
      state.SkipWithError(shot.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(shot->data.bytes.data());
  }
  scope.cancel();
  browser->reset();
  peer.Join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_LargeReplyThroughBrowser)->Unit(benchmark::kMillisecond)->UseRealTime();

// Sequential small commands through a Browser against a peer that answers
// each at once.
void BM_CommandRoundTrip(benchmark::State& state) {
  FakePeer peer;
  auto scope = base::WithCancel(base::Context::Background());
  auto browser = Browser::NewBrowser(scope.ctx, peer.URL());
  if (!browser) {
    state.SkipWithError(browser.error().Message().c_str());
    return;
  }
  peer.RunInBackground([&](FakePeer& p) {
    try {
      for (;;) p.Reply(idOf(p.ReadMessage()));
    } catch (const std::exception&) {
    }
  });
  for (auto _ : state) {
    if (auto st = Execute(scope.ctx, **browser, runtime::EnableParams{}); !st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
  }
  scope.cancel();
  browser->reset();
  peer.Join();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_CommandRoundTrip)->UseRealTime();

// Encoding a command with a 4 MB script from its record into the frame that
// goes on the wire (parameters, envelope, frame header, mask).
void BM_EncodeLargeCommand(benchmark::State& state) {
  std::string script;
  script.reserve(kCommandSize);
  while (script.size() < kCommandSize)
    script += "document.body.appendChild(document.createElement('div'));\n";
  script.resize(kCommandSize);
  runtime::EvaluateParams params;
  params.expression = script;
  params.returnByValue = true;

  FakePeer peer;
  auto conn = DialContext(base::Context::Background(), peer.URL());
  if (!conn) {
    state.SkipWithError(conn.error().Message().c_str());
    return;
  }
  CdpMessage msg;
  msg.id = 1;
  msg.sessionId = "8A4B2C1D0E9F8A7B6C5D4E3F2A1B0C9D";
  msg.method = std::string(runtime::EvaluateParams::kMethod);
  size_t frame_size = 0;
  for (auto _ : state) {
    std::string encoded;
    if (auto st = json::MarshalTo(params, encoded); !st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    msg.params = json::RawMessage(std::move(encoded));
    auto frame = (*conn)->EncodeFrame(msg);
    if (!frame) {
      state.SkipWithError(frame.error().Message().c_str());
      break;
    }
    frame_size = frame->size();
    benchmark::DoNotOptimize(frame->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kCommandSize));
  state.counters["frame_bytes"] = static_cast<double>(frame_size);
}
BENCHMARK(BM_EncodeLargeCommand)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pixtrand::cdp
