// Spans in cancellation scopes (base::Context).
//
// A scope carries at most one current span; starting a span yields a child
// scope that carries it, so work done under that scope nests below it. A
// span context received from a peer is carried as a non-recording span
// marked remote. Lookups never fail: a scope without a span yields a
// non-recording span with an invalid (all-zero) span context.
// Thread-safe: scopes are immutable once made.
#pragma once

#include <memory>

#include "base/context.h"
#include "traces/span.h"
#include "traces/span_context.h"

namespace pixtrand::traces {

// A child scope whose current span is span.
base::Context ContextWithSpan(const base::Context& parent, std::shared_ptr<Span> span);
// A child scope carrying a peer's span context (marked remote) as the parent
// of spans started under it.
base::Context ContextWithRemoteSpanContext(const base::Context& parent, SpanContext sc);
// The scope's current span; never null.
std::shared_ptr<Span> SpanFromContext(const base::Context& ctx);
// The span context of the scope's current span (invalid when it has none).
SpanContext SpanContextFromContext(const base::Context& ctx);

}  // namespace pixtrand::traces
