/*
 * Supplies the logger with the trace id found in a call's scope, looked up afresh on each call.
 */
#include "traces/log_trace_ids.h"

#include "base/log.h"
#include "traces/context.h"

namespace pixtrand::traces {

std::string LogTraceID(const base::Context& ctx) {
  const SpanContext sc = SpanContextFromContext(ctx);
  return sc.trace_id.IsValid() ? sc.trace_id.Hex() : std::string();
}

void InstallLogTraceIDs() { base::log::SetTraceIDSource(&LogTraceID); }

}  // namespace pixtrand::traces
