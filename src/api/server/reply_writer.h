// ReplyWriter: the server's ResponseWriter. It keeps the whole reply (status,
// header fields, body) until the handler returns, and then turns it into the
// bytes of an HTTP/1.x reply.
//
// Keeping the reply until the end is what lets the server send a correct
// Content-Length, sniff a missing Content-Type from the body, and lets
// Recovery replace the reply of a handler that failed half-way
// (Reset always succeeds). The rules of ResponseWriter hold: the first status
// wins, header changes after it no longer count, informational statuses are
// not sent, a status that allows no body refuses body bytes, and a HEAD reply
// keeps only the first bytes (for sniffing) and sends none.
//
// Serialising: the Date header is added when the handler set none; Content-
// Length is the body's (a HEAD reply without body bytes and a 304 keep the
// one the handler set); Transfer-Encoding and Connection from the handler
// are dropped, "Connection: close" from the handler ends keep-alive; field
// names that are not tokens are dropped and line breaks inside values become
// blanks, so a handler cannot split the header.
//
// One writer per connection, reused for each of its requests; used by one
// thread at a time (the connection hands it to the handler's thread and
// back).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "api/http/response_writer.h"

namespace pixtrand::api {

class ReplyWriter final : public ResponseWriter {
 public:
  // Starts a new reply; head: the request is a HEAD request.
  void Begin(bool head);

  api::Header& Header() override { return header_; }
  void WriteHeader(int status) override;
  base::Result<std::size_t> Write(std::string_view data) override;
  bool Reset() override;

  // The status written so far (0 for none).
  int Status() const { return status_; }

  // Writes the status line and header for an HTTP/1.x reply of the given
  // minor version (10 or 11) into out and returns the body to send after
  // it. Clears keep_alive when the handler asked to close; adds the
  // Connection header that keep_alive calls for.
  std::string_view Finish(std::string& out, unsigned version, bool& keep_alive);

 private:
  api::Header header_;
  std::optional<api::Header> sent_;  // the header as it was when the status was written
  int status_ = 0;
  std::string body_;
  std::size_t body_len_ = 0;
  bool head_ = false;
};

// The value of a Date header for now ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string_view HTTPDate();

}  // namespace pixtrand::api
