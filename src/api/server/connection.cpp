/*
 * Wraps an accepted socket in a TLS or plain connection and returns it not yet started.
 */
#include "api/server/connection.h"

#include "api/server/connection_over.h"

namespace pixtrand::api {

std::shared_ptr<Connection> NewConnection(ConnectionHost& host, tcp::socket socket,
                                          const std::shared_ptr<ssl::context>& tls) {
  // Must be owned by a shared_ptr: Start() and later steps call shared_from_this().
  if (tls) return std::make_shared<tlsConnection>(host, ssl::stream<tcp::socket>(std::move(socket), *tls));
  return std::make_shared<plainConnection>(host, std::move(socket));
}

}  // namespace pixtrand::api
