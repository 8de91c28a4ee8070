#include "api/middleware/recovery.h"

#include <cxxabi.h>

#include <exception>
#include <string>

#include "api/http/error_reply.h"
#include "api/http/status.h"
#include "api/middleware/redact.h"
#include "api/middleware/request_scope.h"
#include "base/log.h"
#include "metrics/catalogue.h"

namespace pixtrand::api::middleware {
namespace {

// header: the reply's header fields as they were when the request reached
// Recovery (those of the outer wrappers, such as traceparent).
void recovered(metrics::ProgramMetrics& metrics, ResponseWriter& w, const Request& r,
               const api::Header& header, traces::Span& span, const std::string& what) {
  // What the failed handler wrote is dropped, as long as none of it has been
  // sent, so that the client never takes a half-written reply for a success.
  if (w.Reset()) w.Header() = header;
  Error(w, StatusText(kStatusInternalServerError), kStatusInternalServerError);
  metrics.http_recovered_requests_total.Inc();
  base::log::Default().Error(r.Context(), "Request panicked",
                             {{"panic", what}, {"url", RedactTarget(r)}, {"method", r.Method()}});
  span.SetStatus(traces::StatusCode::kError, "panic in HTTP handler");
}

}  // namespace

Handler Recovery(std::shared_ptr<metrics::ProgramMetrics> metrics, Handler next) {
  return [metrics = std::move(metrics), next = std::move(next)](ResponseWriter& w, Request& r) {
    SpanScope scope(r, "Recovery");
    const api::Header header = w.Header();
    try {
      next(w, r);
    } catch (const abi::__forced_unwind&) {
      throw;  // thread cancellation must finish unwinding
    } catch (const std::exception& e) {
      recovered(*metrics, w, r, header, scope.span(), e.what());
      return;
    } catch (...) {
      recovered(*metrics, w, r, header, scope.span(), "unknown exception");
      return;
    }
    scope.span().SetStatus(traces::StatusCode::kOk);
  };
}

}  // namespace pixtrand::api::middleware
