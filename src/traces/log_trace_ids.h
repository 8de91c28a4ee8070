// Trace identifiers in log lines: InstallLogTraceIDs makes the logger's
// TraceHandler append trace_id = the 32 lowercase hex digits of the trace of
// the span that the logging call's scope carries, when that trace id is valid
// (not all zero), and nothing otherwise. Call once at start-up, before any
// logging thread starts.
#pragma once

#include <string>

#include "base/context.h"

namespace pixtrand::traces {

void InstallLogTraceIDs();
// The trace id logged for a scope ("" for none); the installed source.
std::string LogTraceID(const base::Context& ctx);

}  // namespace pixtrand::traces
