/*
 * Compresses the whole input in one deflate call, into a string sized beforehand for the worst
 * case and then cut to the bytes written.
 */
#include "traces/gzip.h"

#include <zlib.h>

namespace pixtrand::traces {

base::Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // 15 window bits + 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Fail("failed to start gzip compression");
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // With Z_FINISH, only Z_STREAM_END means the trailer is written; Z_OK would mean the output
  // filled up first.
  const int rc = deflate(&zs, Z_FINISH);
  const size_t n = zs.total_out;
  // Comes before the check of rc so that the failure path frees zlib's state too.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::Fail("failed to gzip-compress the request body");
  out.resize(n);
  return out;
}

}  // namespace pixtrand::traces
