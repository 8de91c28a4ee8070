// How a failed render or CSV capture is answered: the one mapping from a
// rendering error to its status, message and log record for both render
// routes.
//
//   GET /render      408 "Request timed out" when the request's own scope
//                    ended (its time limit, the client gone, the server
//                    shutting down) or the page never became ready; 400
//                    "invalid 'pdf.pageRanges' query parameter: <problem>"
//                    for page ranges the browser refused (past the last
//                    page), 400 "invalid request: <error>" for a rejected
//                    option; else
//                    500 "Failed to render" and one ERROR "failed to render"
//                    (attribute error).
//   GET /render/csv  408 "request timed out" only when the request's scope
//                    ended; 400 as above; else 500 "CSV rendering failed"
//                    and one ERROR "failed to render CSV" (attribute err).
// A time limit inside the driver (dialling the browser, waiting for its
// DevTools line) also ends in a deadline error, but while the request's
// scope still runs: that is a server error, not 408. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "api/http/response_writer.h"
#include "base/context.h"
#include "base/error.h"

namespace pixtrand::api {

enum class RenderRoute { kRender, kCSV };

struct RenderFailure {
  int status = 0;
  std::string message;        // the body of the plain-text error reply
  std::string_view log;       // the ERROR record's message; empty for none
  std::string_view log_attr;  // the record's attribute holding the error
};

// scope: the request's scope the render ran under.
RenderFailure ClassifyRenderError(const base::Error& err, const base::Context& scope, RenderRoute route);

// Writes the failure's reply and its ERROR record (with scope).
void ReplyRenderError(ResponseWriter& w, const base::Error& err, const base::Context& scope,
                      RenderRoute route);

}  // namespace pixtrand::api
