/*
 * Draws random identifiers and converts them to and from hexadecimal text. A new identifier takes
 * its bytes from the calling thread's own generator, so no lock is needed, and is redrawn while it
 * is all zero. Both conversions keep byte order: the first byte corresponds to the first two
 * digits.
 */
#include "traces/ids.h"

#include <random>

namespace pixtrand::traces {
namespace {

// One generator per thread, seeded with 256 bits from the OS entropy source.
std::mt19937_64& threadGenerator() {
  thread_local std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  return gen;
}

template <size_t N>
ID<N> randomID() {
  auto& gen = threadGenerator();
  ID<N> id;
  do {
    // Each 64-bit draw fills eight bytes, lowest byte first, so a span id takes one draw and a
    // trace id two.
    for (size_t i = 0; i < N; i += 8) {
      uint64_t r = gen();
      for (size_t k = 0; k < 8 && i + k < N; ++k) {
        id.bytes[i + k] = static_cast<uint8_t>(r);
        r >>= 8;
      }
    }
  } while (!id.IsValid());
  return id;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper-case digits are not accepted
}

}  // namespace

template <size_t N>
void ID<N>::HexTo(char* out) const {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < N; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
}

template <size_t N>
std::string ID<N>::Hex() const {
  std::string out(2 * N, '0');
  HexTo(out.data());
  return out;
}

template <size_t N>
std::optional<ID<N>> ID<N>::FromHex(std::string_view hex) {
  if (hex.size() != 2 * N) return std::nullopt;
  ID<N> id;
  for (size_t i = 0; i < N; ++i) {
    const int hi = hexValue(hex[2 * i]);
    const int lo = hexValue(hex[2 * i + 1]);
    // Tested before the shift, since -1 marks a bad digit; "af" gives 10 and 15, stored as 10 << 4
    // | 15 = 175.
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

// The member templates are defined only here and the header declares these two sizes extern, so
// another size needs its own instantiation to link.
template struct ID<16>;
template struct ID<8>;

TraceID RandomIDGenerator::NewTraceID() { return randomID<16>(); }
SpanID RandomIDGenerator::NewSpanID() { return randomID<8>(); }

}  // namespace pixtrand::traces
