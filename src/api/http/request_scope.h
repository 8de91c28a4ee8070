// RequestScope: continues a request with another cancellation scope for the
// length of a block. It sets the request's scope and puts the previous one
// back when it goes out of scope (on every way out, exceptions included), so
// the wrappers and handlers outside it see their own scope again. Per
// request; not thread-safe.
#pragma once

#include <utility>

#include "api/http/request.h"
#include "base/context.h"

namespace pixtrand::api {

class RequestScope {
 public:
  RequestScope(Request& r, base::Context ctx) : r_(r), previous_(r.Context()) {
    r_.SetContext(std::move(ctx));
  }
  ~RequestScope() { r_.SetContext(std::move(previous_)); }
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  Request& r_;
  base::Context previous_;
};

}  // namespace pixtrand::api
