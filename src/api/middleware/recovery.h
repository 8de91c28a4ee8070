// Recovery: keeps one failing request from taking the service down.
//
// Runs the next handler under the span "Recovery". An exception escaping it
// becomes the plain-text error reply 500 "Internal Server Error": whatever the
// handler had written is dropped first (ResponseWriter::Reset; the header
// fields set before Recovery, such as traceparent, stay). Only with a writer
// that has already sent part of the reply does its status stay, with the
// message appended to the body. It also adds 1 to
// http_recovered_requests_total of the metrics given (not null), logs one ERROR
// record "Request panicked" (panic, url with any renderKey value masked,
// method) and sets the span status to error "panic in HTTP handler". The
// failure goes no further, so the connection and the server stay up.
// Holds no per-request state; thread-safe.
#pragma once

#include <memory>

#include "api/http/handler.h"

namespace pixtrand::metrics {
class ProgramMetrics;
}

namespace pixtrand::api::middleware {

Handler Recovery(std::shared_ptr<metrics::ProgramMetrics> metrics, Handler next);

}  // namespace pixtrand::api::middleware
