/*
 * Finds the number by list position, so kTLSVersions must stay oldest first and without gaps.
 */
#include "config/tls_version.h"

namespace pixtrand::config {

base::Result<uint16_t> TLSVersion::ToTLSConstant() const {
  for (size_t i = 0; i < kTLSVersions.size(); ++i) {
    if (text_ == kTLSVersions[i]) return static_cast<uint16_t>(0x0301 + i);
  }
  return base::Fail("unknown TLS version: " + text_);
}

}  // namespace pixtrand::config
