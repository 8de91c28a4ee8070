// Span attributes: a key and a value of one of the OpenTelemetry scalar kinds
// (bool, 64-bit integer, double, string). Value types; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace pixtrand::traces {

using AttributeValue = std::variant<bool, int64_t, double, std::string>;

struct KeyValue {
  KeyValue(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  KeyValue(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  KeyValue(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  KeyValue(std::string k, bool v) : key(std::move(k)), value(v) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
      KeyValue(std::string k, I v)
      : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  template <class F>
  requires std::is_floating_point_v<F> KeyValue(std::string k, F v)
      : key(std::move(k)), value(static_cast<double>(v)) {}

  std::string key;
  AttributeValue value;

  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

using Attributes = std::vector<KeyValue>;

}  // namespace pixtrand::traces
