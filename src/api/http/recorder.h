// ResponseRecorder: a ResponseWriter that keeps what a handler wrote, for
// tests of handlers and wrappers that run without a server. Not
// thread-safe; one recorder per request.
#pragma once

#include <string>

#include "api/http/response_writer.h"
#include "api/http/status.h"

namespace pixtrand::api {

class ResponseRecorder final : public ResponseWriter {
 public:
  api::Header& Header() override { return header; }
  void WriteHeader(int code) override {
    if (status != 0) return;
    status = code;
    sent_header = header;
  }
  base::Result<std::size_t> Write(std::string_view data) override {
    if (status == 0) WriteHeader(kStatusOK);
    body.append(data);
    return data.size();
  }
  void Flush() override { ++flushes; }

  // The status the client would see: 200 when the handler wrote nothing.
  int Code() const { return status == 0 ? kStatusOK : status; }

  api::Header header;       // the handler's header map
  api::Header sent_header;  // the header map when the status was written
  int status = 0;           // 0 until a status or body was written
  std::string body;
  int flushes = 0;
};

}  // namespace pixtrand::api
