#include "api/http/request.h"

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <iterator>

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

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The query with every "%" that does not start an escape written as "%25".
std::string escapeStrayPercents(std::string_view query) {
  std::string out;
  out.reserve(query.size() + 8);
  for (std::size_t i = 0; i < query.size(); ++i) {
    if (query[i] == '%' && !(i + 2 < query.size() && isHex(query[i + 1]) && isHex(query[i + 2]))) {
      out += "%25";
    } else {
      out += query[i];
    }
  }
  return out;
}

}  // namespace

void Request::parseTarget() {
  const std::string_view target = header_.target();
  if (target.empty()) return;
  if (target == "*") {
    // The asterisk form names the server as a whole (OPTIONS only); it has
    // no path to route by.
    valid_ = header_.method() == http::verb::options;
    path_ = "*";
    return;
  }
  auto parsed = parseRequestTarget(target);
  if (!parsed) {
    // Clients send raw characters such as '|' or '{' or UTF-8 bytes in
    // targets; accept them as if they had been percent-encoded. Handlers read
    // query parameters leniently, so a "%" there that starts no escape is
    // taken literally too; in the path it stays an error.
    escaped_target_ = boost::urls::encode(target, kTargetChars);
    if (const auto q = escaped_target_.find('?'); q != std::string::npos) {
      escaped_target_ = escaped_target_.substr(0, q + 1) + escapeStrayPercents(escaped_target_.substr(q + 1));
    }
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

void Request::SetQueryValue(std::string_view name, std::string_view value) {
  boost::urls::url target(url_);
  const auto params = target.params();
  const auto found = std::find_if(params.begin(), params.end(), [&](const auto& p) { return p.key == name; });
  if (found == params.end()) return;
  // Written with every character but the unreserved ones escaped, so that
  // it reads back (form-decoded: "+" is a blank) as exactly value.
  auto encoded = target.encoded_params();
  auto at = encoded.begin();
  std::advance(at, std::distance(params.begin(), found));
  encoded.set(at, boost::urls::encode(value, boost::urls::unreserved_chars));
  escaped_target_ = std::string(target.buffer());
  url_ = parseRequestTarget(escaped_target_).value();
}

std::string Request::QueryValue(std::string_view name) const {
  for (const auto& param : url_.params()) {
    if (param.key == name) return param.value;
  }
  return {};
}

}  // namespace pixtrand::api
