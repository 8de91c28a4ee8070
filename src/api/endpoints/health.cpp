/*
 * Answers the greeting and the health probe with fixed text, the probe inside a trace span.
 */
#include "api/endpoints/health.h"

#include "api/http/status.h"
#include "traces/tracer_lookup.h"

namespace pixtrand::api {

void HandleGetGreeting(ResponseWriter& w, Request&) { (void)w.Write(kGreeting); }

void HandleGetHealthz(ResponseWriter& w, Request& r) {
  // Named, so that it lives until the reply is written.
  auto started =
      traces::TracerFromContext(r.Context(), traces::kAPITracerName)->Start(r.Context(), "HandleGetHealthz");
  w.WriteHeader(kStatusOK);
  (void)w.Write("OK");
}

}  // namespace pixtrand::api
