// Fixtures shared by the server tests: the service's handler, the raw client
// connection and a handler that reports what it learns about its request
// scope, and the names those tests write Asio, Beast and TLS with. The tests
// are in this namespace, so they see all of it without a list of using
// declarations each. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <future>
#include <string>
#include <string_view>

#include "api/http/error_reply.h"
#include "api/test_service.h"
#include "api/testing/running_server.h"
#include "base/error.h"

namespace pixtrand::api::testing {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

using Conn = RawConn;

inline std::string get(const Reply& res, std::string_view name) { return HeaderOf(res, name); }

inline Handler serviceHandler() {
  auto h = TestService().NewHandler();
  EXPECT_TRUE(h);
  return *h;
}

// What a handler learns about its request scope.
struct ScopeProbe {
  std::promise<void> started;
  std::promise<base::Error> ended;  // the scope's error once it ended
  Handler handler() {
    return [this](ResponseWriter& w, Request& r) {
      started.set_value();
      r.Context().WaitFor(std::chrono::seconds(10));
      ended.set_value(r.Context().Err());
      Error(w, "cancelled", 503);
    };
  }
};

}  // namespace pixtrand::api::testing
