// gzip compression of export bodies (zlib). Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pixtrand::traces {

// The data as one gzip member.
base::Result<std::string> Gzip(std::string_view data);

}  // namespace pixtrand::traces
