/*
 * Converts between socket addresses and their text form, keeping no state. Splitting takes its
 * grammar from Boost.URL's authority parser and adds its own checks for a missing or out-of-range
 * port.
 */
#include "api/server/endpoint.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <charconv>

namespace pixtrand::api {

std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep) {
  const auto addr = ep.address();
  std::string out = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  out += ':';
  out += std::to_string(ep.port());
  return out;
}

base::Result<ListenAddress> SplitListenAddress(const std::string& addr) {
  auto authority = boost::urls::parse_authority(addr);
  if (!authority || authority->has_userinfo()) return base::Fail("address " + addr + ": invalid address");
  if (!authority->has_port() || authority->port().empty()) {
    return base::Fail("address " + addr + ": missing port in address");
  }
  std::string host;
  // The typed accessor drops the brackets, so "[::1]:8081" gives host "::1"; ":8081" reaches the
  // default branch and gives an empty host.
  switch (authority->host_type()) {
    case boost::urls::host_type::ipv4: host = authority->host_ipv4_address().to_string(); break;
    case boost::urls::host_type::ipv6: host = authority->host_ipv6_address().to_string(); break;
    default: host = authority->host(); break;
  }
  std::string port = authority->port();
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned value = 0;
    const auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Digits too many for unsigned, as in 99999999999, set err; 70000 fits and is caught by the
    // comparison with 65535.
    if (err != std::errc() || end != port.data() + port.size() || value > 65535) {
      return base::Fail("address " + addr + ": invalid port");
    }
  }
  return ListenAddress{std::move(host), std::move(port)};
}

}  // namespace pixtrand::api
