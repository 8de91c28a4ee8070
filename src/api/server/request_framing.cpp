/*
 * Recovers what it can of a request line from raw bytes, and judges from a parsed header whether
 * the request may be served. RequestLineHeader starts from an empty HTTP/1.1 header and sets
 * method and target together or not at all. RefusalFor tests version, Host, target and body
 * framing in that order, and the first failure decides the status.
 */
#include "api/server/request_framing.h"

#include <algorithm>
#include <boost/beast/http/rfc7230.hpp>
#include <cctype>
#include <optional>

#include "api/http/status.h"

namespace pixtrand::api {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

bool isTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Whether a "HTTP/d.d" version names one of the two this server speaks.
std::optional<unsigned> versionNumber(std::string_view v) {
  // The length is tested first so that indexes 5 to 7 exist. Any two digits pass: "HTTP/1.1" gives
  // 11 and "HTTP/2.0" gives 20.
  if (v.size() != 8 || !v.starts_with("HTTP/") || !std::isdigit(static_cast<unsigned char>(v[5])) ||
      v[6] != '.' || !std::isdigit(static_cast<unsigned char>(v[7]))) {
    return std::nullopt;
  }
  return static_cast<unsigned>((v[5] - '0') * 10 + (v[7] - '0'));
}

}  // namespace

http::request_header<> RequestLineHeader(std::string_view data) {
  http::request_header<> h;
  h.version(11);
  const std::string_view line = data.substr(0, data.find_first_of("\r\n"));
  const auto sp1 = line.find(' ');
  // A missing first space carries over as npos, so one test covers both spaces.
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return h;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (method.empty() || method.size() > 32 || target.empty() ||
      !std::all_of(method.begin(), method.end(), isTokenChar)) {
    return h;
  }
  for (char c : target) {
    // Without the cast, bytes from 0x80 up could be negative and be refused as blanks.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) return h;
  }
  h.method_string(method);
  h.target(target);
  // A malformed version leaves the 11 set at the start.
  if (auto v = versionNumber(line.substr(sp2 + 1))) h.version(*v);
  return h;
}

int RefusalFor(const http::request_header<>& h) {
  const unsigned version = h.version();
  if (version != 10 && version != 11) return kStatusHTTPVersionNotSupported;
  const std::size_t hosts = h.count(http::field::host);
  if ((version == 11 && hosts == 0) || hosts > 1) return kStatusBadRequest;
  if (h.target() == "*" && h.method() != http::verb::options) return kStatusBadRequest;
  auto te = h.equal_range(http::field::transfer_encoding);
  if (te.first != te.second) {
    // Only chunked as the last coding frames a request body; HTTP/1.0 knows
    // no transfer codings; and with Content-Length beside it, one of the two
    // would be read differently along the way.
    if (version == 10 || h.count(http::field::content_length) != 0) return kStatusBadRequest;
    std::string_view last;
    int chunked = 0;
    for (auto it = te.first; it != te.second; ++it) {
      for (const auto& coding : http::token_list(it->value())) {
        last = coding;
        if (beast::iequals(coding, "chunked")) ++chunked;
      }
    }
    // Codings are counted across all Transfer-Encoding lines: "gzip, chunked" passes, "chunked,
    // gzip" fails on the last one, and "chunked, chunked" on the count.
    if (chunked != 1 || !beast::iequals(last, "chunked")) return kStatusBadRequest;
  }
  return 0;
}

}  // namespace pixtrand::api
