// How the server frames requests on a connection: the request parser (its
// body read and dropped), which parsed headers it refuses to serve, and the
// request line of a request refused before its header could be parsed.
// Pure functions and per-connection types; thread-safe.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <string_view>

namespace pixtrand::api {

// A request body type that reads the body and keeps nothing.
struct DiscardBody {
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      return boost::asio::buffer_size(buffers);
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }
  };
};
using RequestParser = boost::beast::http::request_parser<DiscardBody>;

// The request line at the start of data as a header without fields, for a
// request refused before its header could be parsed: whatever of method,
// target and version is well-formed.
boost::beast::http::request_header<> RequestLineHeader(std::string_view data);

// Why a parsed request header cannot be served (0 when it can): 505 for a
// version other than HTTP/1.0 and 1.1, 400 for a missing or doubled Host, an
// asterisk target with another method than OPTIONS, and any body framing
// whose length cannot be told for sure, so that no byte of a body is ever
// read as a request of its own.
int RefusalFor(const boost::beast::http::request_header<>& h);

}  // namespace pixtrand::api
