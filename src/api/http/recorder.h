// ResponseRecorder: a ResponseWriter that keeps what a handler wrote, for
// tests of handlers and wrappers that run without a server. Like the
// server's writer it can drop the reply and start again (Reset), unless
// already_sent says the reply is on its way. Not thread-safe; one recorder
// per request.
#pragma once

#include <string>
#include <string_view>

#include "api/http/response_writer.h"
#include "api/http/status.h"

namespace pixtrand::api {

class ResponseRecorder final : public ResponseWriter {
 public:
  api::Header& Header() override { return header; }
  void WriteHeader(int code) override {
    if (status != 0) return;
    status = code;
  }
  base::Result<std::size_t> Write(std::string_view data) override {
    if (status == 0) WriteHeader(kStatusOK);
    body.append(data);
    return data.size();
  }
  void Flush() override { ++flushes; }
  bool Reset() override {
    if (already_sent) return false;
    header.clear();
    status = 0;
    body.clear();
    return true;
  }

  // The status the client would see: 200 when the handler wrote nothing.
  int Code() const { return status == 0 ? kStatusOK : status; }
  // A header field of the reply ("" when absent).
  std::string Get(std::string_view name) const {
    auto it = header.find(name);
    return it == header.end() ? std::string() : std::string(it->value());
  }

  api::Header header;  // the handler's header map
  int status = 0;      // 0 until a status or body was written
  std::string body;
  int flushes = 0;
  bool already_sent = false;  // Reset refuses, as once part of a reply is sent
};

}  // namespace pixtrand::api
