// HandleGetRender answers "GET /render": it turns the query parameters and
// the Accept-Language header into an ordered list of rendering options and
// a printer (PNG or PDF), bounds the request by its `timeout`, asks the
// rendering service for the output and writes the bytes with their content
// type and length.
//
// Parameters are read in a fixed order (url, width, height, timeout,
// deviceScaleFactor, timeZone, landscape, renderKey with domain, encoding,
// then for PDF pdf.format, pdf.printBackground, pdf.pageRanges,
// pdf.landscape, each of the pdf.* ones falling back to the page URL's own
// query); the first invalid one is answered 400 "invalid '<name>' query
// parameter: <why>". A whole-seconds timeout too large for the nanosecond
// clock is refused the same way rather than wrapping around; a deadline
// beyond the clock's range means no limit.
//
// Failures of the render: 408 "Request timed out" when the request's own
// scope ended (its time limit, the client gone, the server shutting down)
// or the page never became ready; 400 "invalid request: <error>" for a
// rejected rendering or printer option; otherwise 500 "Failed to render"
// with one ERROR record. Time limits inside the driver (connecting,
// waiting for the browser's DevTools line) are server errors, not 408.
//
// Every render is observed in http_render_browser_request_duration{result}
// of the metrics given. The span "HandleGetRender" (tracer
// "pixtrand/pkg/api") carries the parameters except the render key. Sits
// behind the access checks, the admission limiter and the in-flight gauge
// (handler.cpp). Holds only the metrics and the shared, read-only rendering
// service; thread-safe.
#pragma once

#include "api/endpoints/render_deps.h"
#include "api/http/handler.h"

namespace pixtrand::api {

Handler HandleGetRender(RenderDeps deps);

}  // namespace pixtrand::api
