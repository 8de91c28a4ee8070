#include "api/middleware/redact.h"

#include <boost/url/url.hpp>

namespace pixtrand::api::middleware {
namespace {

constexpr std::string_view kRenderKey = "renderKey";

bool isRenderKey(boost::urls::pct_string_view key) {
  // Form decoding: "+" is a blank, as when the endpoints read the query.
  return key.decoded_size() == kRenderKey.size() &&
         key.decode(boost::urls::encoding_opts(true)) == kRenderKey;
}

}  // namespace

std::string RedactTarget(const Request& r) {
  const std::string_view target = r.Target();
  if (!r.Valid()) {
    // Nothing trustworthy can be told apart in an unparsable target: keep
    // only what comes before its query.
    const auto q = target.find('?');
    if (q == std::string_view::npos) return std::string(target);
    return std::string(target.substr(0, q + 1)).append(kRedactedValue);
  }
  const boost::urls::url_view u = r.URL();
  if (!u.has_query()) return std::string(target);
  bool found = false;
  for (const auto& param : u.encoded_params()) {
    if (param.has_value && isRenderKey(param.key)) {
      found = true;
      break;
    }
  }
  if (!found) return std::string(target);
  boost::urls::url copy(u);
  auto params = copy.encoded_params();
  for (auto it = params.begin(); it != params.end(); ++it) {
    const auto param = *it;
    if (param.has_value && isRenderKey(param.key)) it = params.set(it, kRedactedValue);
  }
  return std::string(copy.buffer());
}

}  // namespace pixtrand::api::middleware
