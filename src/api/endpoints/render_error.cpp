/*
 * Maps a failed render or CSV capture to a status, a message and an optional log record, then
 * sends the reply. The checks run in order, the first match wins, and whatever is left becomes a
 * 500. That last case alone fills in a log text, so time-outs and refused options are answered
 * without an ERROR record.
 */
#include "api/endpoints/render_error.h"

#include "api/http/error_reply.h"
#include "api/http/status.h"
#include "base/log.h"
#include "service/page_ranges.h"
#include "service/readiness.h"
#include "service/rendering_option.h"

namespace pixtrand::api {

RenderFailure ClassifyRenderError(const base::Error& err, const base::Context& scope, RenderRoute route) {
  const bool csv = route == RenderRoute::kCSV;
  // Both halves are needed: when the scope has ended but the error is of another kind, the checks
  // below judge it by that error.
  const bool scope_ended =
      scope.Done() && (base::Is(err, base::DeadlineExceeded) || base::Is(err, base::Canceled));
  if (scope_ended || (!csv && base::Is(err, service::ErrReadinessTimeout))) {
    return {kStatusRequestTimeout, csv ? "request timed out" : "Request timed out", {}, {}};
  }
  if (const auto problem = service::PageRangesProblem(err)) {
    return {kStatusBadRequest, "invalid 'pdf.pageRanges' query parameter: " + *problem, {}, {}};
  }
  if (base::Is(err, service::ErrInvalidBrowserOption)) {
    return {kStatusBadRequest, "invalid request: " + err.Message(), {}, {}};
  }
  if (csv) return {kStatusInternalServerError, "CSV rendering failed", "failed to render CSV", "err"};
  return {kStatusInternalServerError, "Failed to render", "failed to render", "error"};
}

void ReplyRenderError(ResponseWriter& w, const base::Error& err, const base::Context& scope,
                      RenderRoute route) {
  const RenderFailure f = ClassifyRenderError(err, scope, route);
  if (!f.log.empty()) base::log::Default().Error(scope, f.log, {{std::string(f.log_attr), err}});
  Error(w, f.message, f.status);
}

}  // namespace pixtrand::api
