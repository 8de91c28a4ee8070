// SpanScope: a wrapper's span. It starts a span of the middleware tracer
// (taken from the request's scope) and continues the request under it for
// the length of the wrapper (RequestScope). Per request; not thread-safe.
#pragma once

#include <string>
#include <utility>

#include "api/http/request.h"
#include "api/http/request_scope.h"
#include "base/context.h"
#include "traces/tracer.h"

namespace pixtrand::api::middleware {

// A span of the middleware tracer, child of the request's current span. The
// request runs under the span's scope until the guard is destroyed; the span
// ends then too, after the previous scope is back.
class SpanScope {
 public:
  SpanScope(Request& r, std::string name);
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;

  traces::Span& span() const { return *span_; }

 private:
  SpanScope(Request& r, traces::StartedSpan started)
      : span_(std::move(started.span)), scope_(r, std::move(started.ctx)) {}

  traces::ScopedSpan span_;  // declared first: ends last
  RequestScope scope_;
};

}  // namespace pixtrand::api::middleware
