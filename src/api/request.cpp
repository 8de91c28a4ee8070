#include "api/request.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>

namespace pixtrand::api {

namespace http = boost::beast::http;

Request::Request(http::request_header<> header, base::Context ctx, std::string remote_addr,
                 std::string local_addr, bool tls)
    : header_(std::move(header)),
      tls_(tls),
      remote_addr_(std::move(remote_addr)),
      local_addr_(std::move(local_addr)),
      ctx_(std::move(ctx)) {
  parseTarget();
}

Request::Request(std::string_view method, std::string_view target, base::Context ctx) : ctx_(std::move(ctx)) {
  header_.method_string(method);
  header_.target(target);
  header_.version(11);
  parseTarget();
}

namespace {

boost::system::result<boost::urls::url_view> parseRequestTarget(std::string_view target) {
  if (!target.empty() && target.front() == '/') return boost::urls::parse_origin_form(target);
  return boost::urls::parse_absolute_uri(target);
}

// The characters kept as they are when a target with stray characters is
// escaped: those valid in a path or query, and "%" of existing escapes.
constexpr boost::urls::grammar::lut_chars kTargetChars = boost::urls::pchars + '/' + '?' + '%';

}  // namespace

void Request::parseTarget() {
  const std::string_view target = header_.target();
  if (target.empty()) return;
  auto parsed = parseRequestTarget(target);
  if (!parsed) {
    // Clients send raw characters such as '|' or '{' or UTF-8 bytes in
    // targets; accept them as if they had been percent-encoded.
    escaped_target_ = boost::urls::encode(target, kTargetChars);
    parsed = parseRequestTarget(escaped_target_);
    if (!parsed) return;
  }
  url_ = *parsed;
  path_ = url_.path();
  valid_ = true;
}

std::string_view Request::Host() const {
  if (url_.has_authority()) return url_.encoded_host_and_port();
  auto it = header_.find(http::field::host);
  if (it == header_.end()) return {};
  return it->value();
}

}  // namespace pixtrand::api
