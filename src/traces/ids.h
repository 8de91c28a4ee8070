// Trace and span identifiers, trace flags, and their generation.
//
// TraceID (16 bytes) and SpanID (8 bytes) are valid when not all zero; they
// print as lowercase hexadecimal. RandomIDGenerator draws identifiers from a
// per-thread generator seeded from the operating system's entropy, so threads
// never contend and never share a sequence. Value types; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pixtrand::traces {

template <size_t N>
struct ID {
  std::array<uint8_t, N> bytes{};

  bool IsValid() const {
    for (uint8_t b : bytes) {
      if (b != 0) return true;
    }
    return false;
  }
  // 2*N lowercase hexadecimal digits.
  std::string Hex() const;
  // The same digits written to out[0, 2*N), for callers that build a longer
  // text without a string per identifier.
  void HexTo(char* out) const;
  // Parses exactly 2*N lowercase hexadecimal digits (all-zero is accepted here;
  // validity is a separate question).
  static std::optional<ID> FromHex(std::string_view hex);

  friend bool operator==(const ID&, const ID&) = default;
};

using TraceID = ID<16>;
using SpanID = ID<8>;

extern template struct ID<16>;
extern template struct ID<8>;

// Trace flags: only "sampled" is defined.
struct TraceFlags {
  static constexpr uint8_t kSampled = 0x01;
  uint8_t value = 0;

  bool IsSampled() const { return (value & kSampled) != 0; }
  friend bool operator==(const TraceFlags&, const TraceFlags&) = default;
};

// Makes identifiers for new traces and spans. Implementations are thread-safe.
class IDGenerator {
 public:
  virtual ~IDGenerator() = default;
  // A valid (non-zero) trace identifier.
  virtual TraceID NewTraceID() = 0;
  // A valid (non-zero) span identifier.
  virtual SpanID NewSpanID() = 0;
};

class RandomIDGenerator final : public IDGenerator {
 public:
  TraceID NewTraceID() override;
  SpanID NewSpanID() override;
};

}  // namespace pixtrand::traces
