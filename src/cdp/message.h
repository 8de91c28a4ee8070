// The message envelope: every WebSocket message in either direction is one
// JSON object of this shape (a command, a reply or an event).
//
// `params` and `result` stay undecoded (json::RawMessage, sharing the buffer
// the message was read into); the sender of a command decodes the result it
// expects, the event decoder decodes an event's params by its method.
// Envelopes are immutable once built and are passed between the driver's
// tasks as std::shared_ptr<const CdpMessage>.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cdp/json.h"

namespace pixtrand::cdp {

// The `error` member of a reply.
struct CdpError {
  int64_t code = 0;
  std::string message;

  template <class V>
  void Fields(V& v) {
    v("code", code, json::Required);
    v("message", message, json::Required);
  }

  // The error "<message> (<code>)", which wraps ErrCommandFailed.
  base::Error ToError() const;
};

// The reply error inside err (at any wrapping depth), if there is one.
std::optional<CdpError> AsCdpError(const base::Error& err);

struct CdpMessage {
  int64_t id = 0;         // command number; 0 for events
  std::string sessionId;  // empty on browser-level messages
  std::string method;     // "Domain.member"; empty on replies
  json::RawMessage params;
  json::RawMessage result;
  std::optional<CdpError> error;

  template <class V>
  void Fields(V& v) {
    v("id", id);
    v("sessionId", sessionId);
    v("method", method);
    v("params", params);
    v("result", result);
    v("error", error);
  }
};

// Appends the envelope's JSON text and one line feed to out. Members appear
// in the order id, sessionId, method, params, result, error, each only when
// set; params and result are left out when they are empty, {}, [], "" or null.
base::Status EncodeMessage(const CdpMessage& msg, std::string& out);

// Decodes one envelope. owner, when given, holds text; params and result
// then share it.
base::Status DecodeMessage(std::string_view text, std::shared_ptr<const std::string> owner, CdpMessage& msg);

// The envelope as a record with its members' names and values ("%#v").
std::string DescribeMessage(const CdpMessage& msg);

}  // namespace pixtrand::cdp
