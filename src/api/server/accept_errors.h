// Which failures of accept(2) the server's accept loop rides out (it pauses
// and tries again) and which end serving. Pure functions; thread-safe.
#pragma once

#include <boost/asio/error.hpp>
#include <cerrno>

namespace pixtrand::api {

// The process or the system has no descriptor left for a new connection.
inline bool OutOfDescriptors(const boost::system::error_code& ec) {
  return ec == boost::asio::error::no_descriptors || ec.value() == ENFILE;
}

// Accept failures worth retrying after a pause instead of ending serving.
inline bool TemporaryAcceptError(const boost::system::error_code& ec) {
  namespace e = boost::asio::error;
  return OutOfDescriptors(ec) || ec == e::no_buffer_space || ec == e::no_memory || ec == e::connection_aborted ||
         ec == e::connection_reset || ec == e::try_again || ec == e::interrupted || ec == e::no_permission ||
         ec.value() == EPROTO;
}

}  // namespace pixtrand::api
