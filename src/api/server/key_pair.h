// LoadKeyPair: the server's TLS context from a certificate chain and a
// private key in PEM files. Thread-safe.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "base/error.h"

namespace pixtrand::api {

// A server TLS context with the certificate chain and private key of the two
// PEM files. Fails with the cause (unreadable file, bad PEM, key not
// matching the certificate).
base::Result<std::shared_ptr<boost::asio::ssl::context>> LoadKeyPair(const std::string& cert_file,
                                                                     const std::string& key_file);

}  // namespace pixtrand::api
