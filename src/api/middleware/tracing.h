// Trace context in and out of the service, and spans around handlers.
//
// Tracing(next) = propagatingTrace(serverSpan(returningTrace(next))):
// - propagatingTrace continues the request with the trace context that the
//   process-wide propagator extracts from the request headers (W3C Trace
//   Context while tracing is on; nothing while it is off);
// - serverSpan is the HTTP server instrumentation: a server span named
//   "http-request" of the process-wide provider, child of the extracted
//   context, carrying the HTTP server semantic-convention attributes (method,
//   scheme, path without the query string, server and peer addresses, client
//   address, user agent, protocol version, response status code); it ends
//   when the inner handler returns. Without a process-wide provider there is
//   no span;
// - returningTrace injects the current trace context (the server span's)
//   into the reply headers before the inner handler runs, so every reply
//   names the request's trace in traceparent while tracing is on.
//
// TracingFor(name, next) runs next under a span of that name from the
// middleware tracer of the request's scope.
//
// The wrappers hold no per-request state; they may serve any number of
// requests at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/handler.h"
#include "traces/attribute.h"
#include "traces/propagation.h"

namespace pixtrand::api::middleware {

// The name of the server span of every request.
inline constexpr std::string_view kServerSpanName = "http-request";
// The instrumentation scope of the server span.
inline constexpr std::string_view kHTTPServerTracerName = "pixtrand/pkg/api/middleware/httpserver";

Handler Tracing(Handler next);
Handler TracingFor(std::string_view span_name, Handler next);

Handler propagatingTrace(Handler next);
Handler serverSpan(Handler next);
Handler returningTrace(Handler next);

// HTTP header fields as a trace-context carrier (names match
// case-insensitively; Set replaces earlier values).
class HeaderCarrier final : public traces::TextMapCarrier {
 public:
  explicit HeaderCarrier(api::Header& header) : header_(header) {}
  std::optional<std::string> Get(std::string_view key) const override;
  void Set(std::string_view key, std::string_view value) override;
  std::vector<std::string> Keys() const override;

 private:
  api::Header& header_;
};

// The semantic-convention attributes of a server span for the request (all
// but the response status code).
traces::Attributes ServerSpanAttributes(const Request& r);

}  // namespace pixtrand::api::middleware
