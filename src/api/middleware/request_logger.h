// RequestLogger: one INFO line "request complete" per request, written on
// every way out (also when the handler throws), with the request's scope so
// that the line carries trace_id while tracing is on. Attributes, in order:
// method, mux_pattern (the router's matched pattern, "" when none matched),
// uri (the target with renderKey values masked, see redact.h), status (what
// the handler wrote, 0 for nothing), status_text (its reason phrase, "" for
// 0) and duration. Holds no per-request state; thread-safe.
#pragma once

#include "api/http/handler.h"

namespace pixtrand::api::middleware {

Handler RequestLogger(Handler next);

}  // namespace pixtrand::api::middleware
