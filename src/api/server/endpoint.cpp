#include "api/server/endpoint.h"

namespace pixtrand::api {

std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep) {
  const auto addr = ep.address();
  std::string out = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  out += ':';
  out += std::to_string(ep.port());
  return out;
}

}  // namespace pixtrand::api
