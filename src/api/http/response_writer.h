// ResponseWriter: how a handler writes its reply.
//
// The interface is small so that wrappers can decorate it (record the status,
// add headers) and pass everything else on. Rules the server's writer keeps:
// - Header() is the reply's header map; changes after the status has been
//   written no longer reach the client.
// - WriteHeader(status) sends the status once; later calls are ignored.
// - Write(bytes) appends to the body, writing status 200 first when no status
//   was written. A reply with a body but no Content-Type gets one from
//   DetectContentType of its first bytes.
// - Flush() asks for what was written so far to be sent; writers that cannot
//   send early ignore it (the server's writer sends the reply when the
//   handler returns).
// - Reset() drops the status, header fields and body written so far, so that
//   another reply can be written instead (Recovery answers a handler that
//   failed half-way with a clean 500 this way). It returns false, and keeps
//   everything, when part of the reply may already have reached the client;
//   writers that pass everything on ask the writer they wrap.
// A writer belongs to one request and is used by one task at a time.
#pragma once

#include <cstddef>
#include <string_view>

#include "api/http/request.h"
#include "base/error.h"

namespace pixtrand::api {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual api::Header& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  // The number of bytes taken, or why the body could not be written.
  virtual base::Result<std::size_t> Write(std::string_view data) = 0;
  virtual void Flush() {}
  virtual bool Reset() { return false; }
};

}  // namespace pixtrand::api
