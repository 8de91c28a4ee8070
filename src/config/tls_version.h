// TLSVersion: the text form of a TLS protocol version ("1.0" to "1.3"), as
// written in the option server.min-tls-version. Plain value;
// thread-compatible.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pixtrand::config {

class TLSVersion {
 public:
  TLSVersion() = default;
  explicit TLSVersion(std::string text) : text_(std::move(text)) {}

  // The text itself.
  const std::string& String() const { return text_; }
  // The 16-bit protocol version number: "1.0" 0x0301, "1.1" 0x0302, "1.2"
  // 0x0303, "1.3" 0x0304 (exact texts only); anything else fails with
  // "unknown TLS version: %s".
  base::Result<uint16_t> ToTLSConstant() const;

  friend bool operator==(const TLSVersion&, const TLSVersion&) = default;

 private:
  std::string text_;
};

// The accepted versions, oldest first.
inline constexpr std::array<std::string_view, 4> kTLSVersions = {"1.0", "1.1", "1.2", "1.3"};

}  // namespace pixtrand::config
