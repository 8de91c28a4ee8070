// Continuing a request with another scope for the length of a wrapper:
// requestScope sets the request's scope and puts the previous one back when
// it goes out of scope (on every way out, exceptions included), so outer
// wrappers see their own scope again. spanScope starts a span of the
// middleware tracer (taken from the request's scope) and continues the
// request under it. Per request; not thread-safe.
#pragma once

#include <string>
#include <utility>

#include "api/request.h"
#include "base/context.h"
#include "traces/tracer.h"

namespace pixtrand::api::middleware {

class requestScope {
 public:
  requestScope(Request& r, base::Context ctx) : r_(r), previous_(r.Context()) {
    r_.SetContext(std::move(ctx));
  }
  ~requestScope() { r_.SetContext(std::move(previous_)); }
  requestScope(const requestScope&) = delete;
  requestScope& operator=(const requestScope&) = delete;

 private:
  Request& r_;
  base::Context previous_;
};

// A span of the middleware tracer, child of the request's current span. The
// request runs under the span's scope until the guard is destroyed; the span
// ends then too, after the previous scope is back.
class spanScope {
 public:
  spanScope(Request& r, std::string name);
  spanScope(const spanScope&) = delete;
  spanScope& operator=(const spanScope&) = delete;

  traces::Span& span() const { return *span_; }

 private:
  spanScope(Request& r, traces::StartedSpan started)
      : span_(std::move(started.span)), scope_(r, std::move(started.ctx)) {}

  traces::ScopedSpan span_;  // declared first: ends last
  requestScope scope_;
};

}  // namespace pixtrand::api::middleware
