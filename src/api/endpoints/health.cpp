#include "api/endpoints/health.h"

#include "api/http/status.h"

namespace pixtrand::api {

void HandleGetGreeting(ResponseWriter& w, Request&) { (void)w.Write(kGreeting); }

void HandleGetHealthz(ResponseWriter& w, Request&) {
  // The span "HandleGetHealthz" of the tracer "pixtrand/pkg/api", taken from
  // the request scope, starts here and ends on every way out once the
  // tracing package provides tracers.
  w.WriteHeader(kStatusOK);
  (void)w.Write("OK");
}

}  // namespace pixtrand::api
