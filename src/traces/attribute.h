// Span attributes: a key and a value of one of the OpenTelemetry scalar kinds
// (bool, 64-bit integer, double, string). Value types; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace pixtrand::traces {

using AttributeValue = std::variant<bool, int64_t, double, std::string>;

// An attribute key. Keys are nearly always string literals, and a span
// keeps a dozen of them: a character array is taken as such a literal and
// kept by reference (no copy, no allocation), so it must outlive the spans
// that hold it, as literals do. Any other key (a std::string or a
// string_view) is copied.
class AttributeKey {
 public:
  template <std::size_t N>
  AttributeKey(const char (&literal)[N]) : key_(std::string_view(literal)) {}  // NOLINT: implicit on purpose
  // A writable array is a buffer, not a literal: copy it as a string_view.
  template <std::size_t N>
  AttributeKey(char (&buffer)[N]) = delete;
  AttributeKey(std::string key) : key_(std::move(key)) {}                      // NOLINT
  AttributeKey(std::string_view key) : key_(std::string(key)) {}               // NOLINT

  std::string_view view() const {
    return key_.index() == 0 ? std::get<0>(key_) : std::string_view(std::get<1>(key_));
  }
  friend bool operator==(const AttributeKey& a, const AttributeKey& b) { return a.view() == b.view(); }
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  friend bool operator==(const AttributeKey& a, const S& b) { return a.view() == std::string_view(b); }
  friend std::ostream& operator<<(std::ostream& os, const AttributeKey& k) { return os << k.view(); }

 private:
  std::variant<std::string_view, std::string> key_;
};

struct KeyValue {
  KeyValue(AttributeKey k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  KeyValue(AttributeKey k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  KeyValue(AttributeKey k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  KeyValue(AttributeKey k, bool v) : key(std::move(k)), value(v) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
      KeyValue(AttributeKey k, I v)
      : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  template <class F>
  requires std::is_floating_point_v<F> KeyValue(AttributeKey k, F v)
      : key(std::move(k)), value(static_cast<double>(v)) {}

  AttributeKey key;
  AttributeValue value;

  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

using Attributes = std::vector<KeyValue>;

}  // namespace pixtrand::traces
