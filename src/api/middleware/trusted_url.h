// TrustedURL: the guard after the token check on the render routes. It
// refuses a `url` query parameter that is not an http or https URL, so that
// the browser is never sent to a file, data, script, browser-internal or
// other kind of address:
// - no `url` (or an empty one): passed on, the endpoint answers 400;
// - not an RFC 3986 URI reference (blanks, control characters, ...): 400
//   "Invalid URL in query";
// - a scheme other than http or https compared in lower case, or none (a
//   relative or scheme-relative reference): 403 "Forbidden query url
//   protocol".
// Outcomes are counted in http_trusted_url_requests_total{result}. The span
// "TrustedURL" covers only the check (it is not made current and ends before
// the next handler runs). Holds no state; thread-safe.
#pragma once

#include "api/http/handler.h"

namespace pixtrand::api::middleware {

Handler TrustedURL(Handler next);

}  // namespace pixtrand::api::middleware
