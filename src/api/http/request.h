// Request: one HTTP request as a handler sees it.
//
// Holds the method, the request target as received, the path and query parsed
// from it (Boost.URL), the request headers, the peer's and the server's
// addresses, the request's cancellation scope, the router pattern that
// matched, the memory the admission reserved for the request's browser and,
// for a request the server refuses, the status of that refusal. The server creates one per
// request; it lives until the handler returns and is used by one request task at a time (not thread-safe).
// Wrappers that continue a request with another scope call SetContext and
// restore the previous scope on their way out, so outer wrappers see the same
// object (and the pattern the router recorded on it).
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/url_view.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"

namespace pixtrand::service {
class ReservedMemory;
}  // namespace pixtrand::service

namespace pixtrand::api {

// Request and reply header fields: case-insensitive names, ordered values.
using Header = boost::beast::http::fields;

class Request {
 public:
  // A request from parsed request headers. The target must be in origin form
  // ("/path?query"), absolute form or, for OPTIONS, "*"; anything else leaves
  // Valid() false. Stray characters are taken as if they had been
  // percent-encoded, and so is a "%" in the query that starts no escape
  // (page URLs in a query often hold one); a malformed escape in the path
  // leaves Valid() false.
  Request(boost::beast::http::request_header<> header, base::Context ctx, std::string remote_addr = {},
          std::string local_addr = {}, bool tls = false);
  // A request with the given method and target and no header fields, for
  // tests and internal callers.
  Request(std::string_view method, std::string_view target, base::Context ctx = {});

  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // Whether the target could be parsed; the server answers 400 otherwise.
  bool Valid() const { return valid_; }

  std::string_view Method() const { return header_.method_string(); }
  // The request target exactly as received (path and query).
  std::string_view Target() const { return header_.target(); }
  // The path, percent-decoded.
  const std::string& Path() const { return path_; }
  // The path as received, with its percent escapes.
  std::string_view EncodedPath() const { return url_.encoded_path(); }
  // The query string without the "?" ("" when absent), as received except
  // for the escaping of stray characters described above.
  std::string_view RawQuery() const { return url_.encoded_query(); }
  // The query parameters, form-decoded ("+" is a blank).
  boost::urls::params_view Query() const { return url_.params(); }
  // The first value of the query parameter of that name, form-decoded; ""
  // when it is absent (absent and empty are alike to every caller).
  std::string QueryValue(std::string_view name) const;
  // Replaces the first value of the query parameter of that name, when
  // there is one (a wrapper that normalises a parameter for the handlers
  // after it). Target() stays as received.
  void SetQueryValue(std::string_view name, std::string_view value);
  // The parsed target.
  boost::urls::url_view URL() const { return url_; }

  // The request header fields.
  const api::Header& Header() const { return header_; }
  api::Header& Header() { return header_; }
  // 11 for HTTP/1.1, 10 for HTTP/1.0.
  unsigned Version() const { return header_.version(); }
  // The Host header (or the authority of an absolute target).
  std::string_view Host() const;
  // Whether the request came over TLS.
  bool TLS() const { return tls_; }
  // "ip:port" of the client and of the server's end of the connection.
  const std::string& RemoteAddr() const { return remote_addr_; }
  const std::string& LocalAddr() const { return local_addr_; }

  // The request's cancellation scope: ends when the client goes away, when
  // the server shuts down, and once the reply is complete.
  const base::Context& Context() const { return ctx_; }
  void SetContext(base::Context ctx) { ctx_ = std::move(ctx); }

  // The router pattern that matched ("GET /render"); empty when none did.
  const std::string& Pattern() const { return pattern_; }
  void SetPattern(std::string_view pattern) { pattern_.assign(pattern); }

  // The memory the admission wrapper reserved for the browser of this
  // request (service/memory_reservation.h), set by it for the length of the
  // request; the render endpoints hand it to the render. Null when none.
  const std::shared_ptr<service::ReservedMemory>& Reservation() const { return reservation_; }
  void SetReservation(std::shared_ptr<service::ReservedMemory> reservation) {
    reservation_ = std::move(reservation);
  }

  // The status with which the server refuses the request (400, 431, 505,
  // 503, ...), 0 for a request to be served. A refused request still passes
  // through the request-wide wrappers, so that it is traced, logged and
  // counted like any other; the router answers it with that status's
  // plain-text error reply instead of routing it.
  int Refusal() const { return refusal_; }
  void Refuse(int status) { refusal_ = status; }

 private:
  void parseTarget();

  boost::beast::http::request_header<> header_;
  std::string escaped_target_;  // the target with stray characters escaped, when needed
  boost::urls::url_view url_;
  std::string path_;
  bool valid_ = false;
  bool tls_ = false;
  std::string remote_addr_;
  std::string local_addr_;
  base::Context ctx_;
  std::string pattern_;
  std::shared_ptr<service::ReservedMemory> reservation_;
  int refusal_ = 0;
};

}  // namespace pixtrand::api
