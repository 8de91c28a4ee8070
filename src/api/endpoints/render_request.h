// RenderRequest: what a render route reads from its request, and the one
// reader of it for both routes.
//
// GET /render reads, in this order: url (parsed as a URI reference), width,
// height, timeout, deviceScaleFactor, timeZone, landscape, renderKey with
// domain, encoding, then for PDF pdf.format, pdf.printBackground,
// pdf.pageRanges and pdf.landscape (each falling back to the page URL's own
// query), and the Accept-Language header; it turns them into the ordered
// rendering options and the printer. GET /render/csv reads url, encoding
// ("csv" or nothing), timeout, renderKey, domain, filePath and
// Accept-Language as they are. Query values are the first of their name;
// absent and empty are alike.
//
// For PDF it also refuses, before any browser starts, page ranges that are
// not in the browser's syntax and a deviceScaleFactor whose print scale
// (1 / factor) the browser cannot print at (service/page_ranges.h,
// service/pdf_printer.h).
//
// The reader sets the span attributes of what it read (never the render
// key). The first invalid parameter ends it: the span gets its status
// description and the error, and the Error's text is the body of the 400
// reply ("invalid 'width' query parameter: ..."). A timeout is whole seconds
// or a duration with units; whole seconds too large for the nanosecond
// clock are refused rather than wrapped around. Pure apart from the span;
// thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/endpoints/render_error.h"
#include "api/http/request.h"
#include "base/duration.h"
#include "base/error.h"
#include "service/printer.h"
#include "service/rendering_option.h"
#include "traces/span.h"

namespace pixtrand::api {

struct RenderRequest {
  std::string url;                        // the `url` parameter as given
  std::optional<base::Duration> timeout;  // the `timeout` parameter, when given
  // GET /render.
  std::vector<service::RenderingOption> options;
  std::shared_ptr<const service::Printer> printer;
  // GET /render/csv.
  std::string render_key;
  std::string domain;
  std::string accept_language;
  std::string file_path;
};

base::Result<RenderRequest> ReadRenderRequest(const Request& r, RenderRoute route, traces::Span& span);

}  // namespace pixtrand::api
