/*
 * Records 200 for a body written without a status, then forwards the bytes.
 */
#include "api/middleware/status_writers.h"

#include "api/http/status.h"

namespace pixtrand::api::middleware {

base::Result<std::size_t> StatusRecorder::Write(std::string_view data) {
  record(kStatusOK);
  return wrapped_.Write(data);
}

}  // namespace pixtrand::api::middleware
