// TrustedURL: the guard after the token check on the render routes. It
// refuses a `url` query parameter that is not an http or https URL, so that
// the browser is never sent to a file, data, script, browser-internal or
// other kind of address:
// - no `url` (or an empty one): passed on, the endpoint answers 400;
// - not a URL as PageURL takes it (page_url.h: what a browser percent-
//   encodes is encoded, control characters, blanks at the ends and
//   malformed parts are not): 400 "Invalid URL in query";
// - a scheme other than http or https compared in lower case, or none (a
//   relative or scheme-relative reference): 403 "Forbidden query url
//   protocol";
// - otherwise the request goes on with `url` replaced by the address as
//   PageURL gave it.
// Outcomes are counted in http_trusted_url_requests_total{result} of the
// metrics given (not null). The span
// "TrustedURL" covers only the check (it is not made current and ends before
// the next handler runs). Holds no state; thread-safe.
#pragma once

#include <memory>

#include "api/http/handler.h"

namespace pixtrand::metrics {
class ProgramMetrics;
}

namespace pixtrand::api::middleware {

Handler TrustedURL(std::shared_ptr<metrics::ProgramMetrics> metrics, Handler next);

}  // namespace pixtrand::api::middleware
