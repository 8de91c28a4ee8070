/*
 * Turns a reply into a plain-text error, changing header fields before the status is written,
 * after which changes no longer reach the client.
 */
#include "api/http/error_reply.h"

#include <string>

namespace pixtrand::api {

void Error(ResponseWriter& w, std::string_view message, int status) {
  api::Header& h = w.Header();
  // A length set for another body would not match this one.
  h.erase(boost::beast::http::field::content_length);
  h.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message).push_back('\n');
  (void)w.Write(body);
}

}  // namespace pixtrand::api
