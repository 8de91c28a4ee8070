// Serving one request in-process, without a server: the reply the handler
// wrote (a ResponseRecorder) and the router pattern that matched. For the
// tests of the router and the service's route table. Header-only over the
// HTTP core; test-only, one test thread per object.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "api/http/handler.h"
#include "api/http/recorder.h"
#include "api/http/request.h"

namespace pixtrand::api::testing {

struct Served {
  ResponseRecorder w;
  std::string pattern;  // the router pattern that matched ("" for none)
};

// Runs h on a request of that method and target (which must be valid).
inline Served Serve(const Handler& h, std::string_view method, std::string_view target) {
  Request r(method, target);
  EXPECT_TRUE(r.Valid()) << target;
  Served out;
  h(out.w, r);
  out.pattern = r.Pattern();
  return out;
}

}  // namespace pixtrand::api::testing
