#include "traces/propagation.h"

#include <cstring>

#include "traces/context.h"
#include "traces/span_context.h"

namespace pixtrand::traces {
namespace {

constexpr std::string_view kTraceParent = "traceparent";
constexpr std::string_view kTraceState = "tracestate";

int lowerHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<uint8_t> parseHexByte(std::string_view two) {
  const int hi = lowerHex(two[0]);
  const int lo = lowerHex(two[1]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<uint8_t>(hi << 4 | lo);
}

}  // namespace

std::optional<std::string> MapCarrier::Get(std::string_view key) const {
  auto it = m_.find(std::string(key));
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

void MapCarrier::Set(std::string_view key, std::string_view value) {
  m_.insert_or_assign(std::string(key), value);
}

std::vector<std::string> MapCarrier::Keys() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : m_) out.push_back(k);
  return out;
}

// traceparent = version "-" trace-id "-" parent-id "-" trace-flags
//   version     2 lowercase hex digits, not "ff"
//   trace-id    32 lowercase hex digits, not all zero
//   parent-id   16 lowercase hex digits, not all zero
//   trace-flags 2 lowercase hex digits
// Version 00 is exactly 55 characters. A later version may append fields
// after a further "-"; its first four fields are read the same way.
std::optional<SpanContext> ParseTraceParent(std::string_view tp, std::optional<std::string_view> tracestate) {
  if (tp.size() < 55) return std::nullopt;
  const auto version = parseHexByte(tp.substr(0, 2));
  if (!version || *version == 0xff) return std::nullopt;
  if (*version == 0x00 && tp.size() != 55) return std::nullopt;
  if (tp.size() > 55 && tp[55] != '-') return std::nullopt;
  if (tp[2] != '-' || tp[35] != '-' || tp[52] != '-') return std::nullopt;
  const auto trace_id = TraceID::FromHex(tp.substr(3, 32));
  const auto span_id = SpanID::FromHex(tp.substr(36, 16));
  const auto flags = parseHexByte(tp.substr(53, 2));
  if (!trace_id || !span_id || !flags || !trace_id->IsValid() || !span_id->IsValid()) return std::nullopt;

  SpanContext sc;
  sc.trace_id = *trace_id;
  sc.span_id = *span_id;
  sc.flags.value = *flags & TraceFlags::kSampled;  // the only flag defined here
  sc.remote = true;
  if (tracestate) {
    if (auto ts = TraceState::Parse(*tracestate)) sc.state = std::move(*ts);
  }
  return sc;
}

void TraceContextPropagator::Inject(const base::Context& ctx, TextMapCarrier& carrier) const {
  const SpanContext sc = SpanContextFromContext(ctx);
  if (!sc.IsValid()) return;
  // "00-" trace-id "-" parent-id "-" flags, built in place.
  char tp[55];
  std::memcpy(tp, "00-", 3);
  sc.trace_id.HexTo(tp + 3);
  tp[35] = '-';
  sc.span_id.HexTo(tp + 36);
  std::memcpy(tp + 52, sc.IsSampled() ? "-01" : "-00", 3);
  carrier.Set(kTraceParent, std::string_view(tp, sizeof tp));
  if (!sc.state.Empty()) carrier.Set(kTraceState, sc.state.String());
}

base::Context TraceContextPropagator::Extract(const base::Context& ctx, const TextMapCarrier& carrier) const {
  const auto tp = carrier.Get(kTraceParent);
  if (!tp) return ctx;
  const auto ts = carrier.Get(kTraceState);
  auto sc = ParseTraceParent(*tp, ts ? std::optional<std::string_view>(*ts) : std::nullopt);
  if (!sc) return ctx;
  return ContextWithRemoteSpanContext(ctx, std::move(*sc));
}

}  // namespace pixtrand::traces
