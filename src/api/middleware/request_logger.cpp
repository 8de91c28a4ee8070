/*
 * Times a handler and passes its reply through a recording writer, then builds one log record from
 * the request, that writer and the start time, whether the handler returned or threw.
 */
#include "api/middleware/request_logger.h"

#include <chrono>

#include "api/http/status.h"
#include "api/middleware/redact.h"
#include "api/middleware/status_writers.h"
#include "base/log.h"

namespace pixtrand::api::middleware {
namespace {

void logComplete(const Request& r, const loggingResponseWriter& w, base::TimePoint start) {
  const auto logger = base::log::Default();
  // Checked first, so that a disabled level costs no redaction.
  if (!logger.Enabled(r.Context(), base::log::Level::kInfo)) return;
  const int status = w.Status();
  logger.Info(r.Context(), "request complete",
              {{"method", r.Method()},
               {"mux_pattern", r.Pattern()},
               {"uri", RedactTarget(r)},
               {"status", status},
               {"status_text", StatusText(status)},
               {"duration", base::Clock::now() - start}});
}

}  // namespace

Handler RequestLogger(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    const base::TimePoint start = base::Clock::now();
    loggingResponseWriter lw(w);
    try {
      next(lw, r);
    } catch (...) {
      // Logged before rethrowing; the status is what was recorded up to the throw, possibly 0.
      logComplete(r, lw, start);
      throw;
    }
    logComplete(r, lw, start);
  };
}

}  // namespace pixtrand::api::middleware
