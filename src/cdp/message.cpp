/*
 * Turns message envelopes into JSON text and back, renders them for logs, and carries a command's
 * failure through base::Error. ToError folds message and code into one text with ErrCommandFailed
 * as its cause; AsCdpError finds that layer in a chain and parses the text again, so both must
 * keep the same format.
 */
#include "cdp/message.h"

#include <charconv>

#include "base/text.h"
#include "cdp/errors.h"

namespace pixtrand::cdp {

base::Error CdpError::ToError() const {
  return base::Error::WithCause(message + " (" + std::to_string(code) + ")", ErrCommandFailed);
}

std::optional<CdpError> AsCdpError(const base::Error& err) {
  for (base::Error e = err; e; e = e.Unwrap()) {
    // Only the layer directly above ErrCommandFailed holds the formatted text; layers wrapped
    // around it are passed over.
    if (e.Unwrap() != ErrCommandFailed) continue;
    const std::string& text = e.Message();
    // Searching from the end lets the message contain parentheses: "a (b) (-5)" gives "a (b)" and
    // -5.
    const size_t open = text.rfind(" (");
    if (open == std::string::npos || text.empty() || text.back() != ')') return std::nullopt;
    CdpError out;
    out.message = text.substr(0, open);
    const char* first = text.data() + open + 2;
    const char* last = text.data() + text.size() - 1;
    auto [ptr, ec] = std::from_chars(first, last, out.code);
    // The number must fill the parentheses completely, so "(5x)" is refused.
    if (ec != std::errc() || ptr != last) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// Appends to out, so a caller reusing the string clears it first; a failure does not restore it
// here.
base::Status EncodeMessage(const CdpMessage& msg, std::string& out) {
  json::Writer w(out);
  w.BeginObject();
  // An id of 0 means none and is left out.
  if (msg.id != 0) {
    w.Key("id");
    w.Int(msg.id);
  }
  if (!msg.sessionId.empty()) {
    w.Key("sessionId");
    w.String(msg.sessionId);
  }
  if (!msg.method.empty()) {
    w.Key("method");
    w.String(msg.method);
  }
  if (!msg.params.IsEmptyValue()) {
    w.Key("params");
    w.Raw(msg.params.text());
  }
  if (!msg.result.IsEmptyValue()) {
    w.Key("result");
    w.Raw(msg.result.text());
  }
  if (msg.error) {
    w.Key("error");
    json::EncodeValue(w, *msg.error);
  }
  w.EndObject();
  // Writer errors are checked once, after the whole object, before the newline that ends a
  // message.
  if (!w.ok()) return base::Fail("json: unsupported value: NaN or infinite number");
  out += '\n';
  return base::Ok();
}

base::Status DecodeMessage(std::string_view text, std::shared_ptr<const std::string> owner, CdpMessage& msg) {
  return json::Unmarshal(text, msg, std::move(owner));
}

std::string DescribeMessage(const CdpMessage& msg) {
  std::string out = "cdp.CdpMessage{ID:" + std::to_string(msg.id) +
                    ", SessionID:" + base::Quote(msg.sessionId) + ", Method:" + base::Quote(msg.method) +
                    ", Params:" + base::Quote(msg.params.text()) +
                    ", Result:" + base::Quote(msg.result.text()) + ", Error:";
  if (msg.error) {
    out += "&cdp.CdpError{Code:" + std::to_string(msg.error->code) +
           ", Message:" + base::Quote(msg.error->message) + "}";
  } else {
    out += "<nil>";
  }
  out += "}";
  return out;
}

}  // namespace pixtrand::cdp
