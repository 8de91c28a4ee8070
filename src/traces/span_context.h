// SpanContext: the part of a span that crosses process boundaries: trace id,
// span id, trace flags, the vendor trace state, and whether it came from a
// remote peer. TraceState is the W3C "tracestate" list, kept in order.
// Immutable value types; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "traces/ids.h"

namespace pixtrand::traces {

class TraceState {
 public:
  TraceState() = default;

  // Parses a tracestate header value: at most 32 comma-separated key=value
  // members (blank members are skipped), keys and values as W3C Trace Context
  // defines them, no key twice. nullopt if the value is malformed.
  static std::optional<TraceState> Parse(std::string_view header);

  // The header value ("" when empty).
  std::string String() const;
  bool Empty() const { return members_.empty(); }
  size_t Size() const { return members_.size(); }
  // The value of a key, or nullopt.
  std::optional<std::string_view> Get(std::string_view key) const;
  // A copy with key=value as the first member (replacing an earlier value of
  // the key); nullopt if the key or value is malformed or the list is full.
  std::optional<TraceState> Insert(std::string_view key, std::string_view value) const;
  // A copy without the key.
  TraceState Delete(std::string_view key) const;

  friend bool operator==(const TraceState&, const TraceState&) = default;

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

struct SpanContext {
  TraceID trace_id;
  SpanID span_id;
  TraceFlags flags;
  TraceState state;
  bool remote = false;

  // Both identifiers are valid (non-zero).
  bool IsValid() const { return trace_id.IsValid() && span_id.IsValid(); }
  bool IsSampled() const { return flags.IsSampled(); }

  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

}  // namespace pixtrand::traces
