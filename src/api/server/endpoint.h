// FormatEndpoint: a TCP endpoint as the server writes it in logs and in a
// request's RemoteAddr and LocalAddr. Pure function; thread-safe.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace pixtrand::api {

// "ip:port" of an endpoint, an IPv6 address in brackets ("[::1]:8081").
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace pixtrand::api
