// Endpoints as the server writes and reads them: FormatEndpoint for logs and
// a request's RemoteAddr and LocalAddr, SplitListenAddress for the address
// it listens on. Pure functions; thread-safe.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "base/error.h"

namespace pixtrand::api {

// "ip:port" of an endpoint, an IPv6 address in brackets ("[::1]:8081").
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

// A listening address "host:port" split for the resolver: an IP host
// without brackets, "" for all interfaces; the port as written (a number up
// to 65535 or a service name). Fails with "address %s: invalid address",
// "...: missing port in address" or "...: invalid port".
struct ListenAddress {
  std::string host;
  std::string port;
};
base::Result<ListenAddress> SplitListenAddress(const std::string& addr);

}  // namespace pixtrand::api
