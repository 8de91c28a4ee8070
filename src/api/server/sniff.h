// Content sniffing: the media type of a reply body judged from its first
// bytes by the WHATWG MIME Sniffing algorithm (the same signature table as
// Go's http.DetectContentType). The server labels replies whose handler set
// no Content-Type with it. Pure function; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace pixtrand::api {

// At most this many leading bytes are considered.
inline constexpr std::size_t kSniffLen = 512;

// The media type of data: a matching signature's type, else
// "text/plain; charset=utf-8" when the bytes hold no binary control bytes,
// else "application/octet-stream". Never empty.
std::string_view DetectContentType(std::string_view data);

}  // namespace pixtrand::api
