// Clean-up failures: what a removal on some way out could not remove (a
// temporary directory on a full or read-only disk, a file still busy, a
// process that would not end). The owner that gives up on it reports it
// once: ReportCleanupFailure logs one WARN line, "clean-up failed" with the
// path (or what else was left) and the error (whose text holds the system's
// description of errno), through the process-wide logger, and counts it.
//
// The count is exported as the counter cleanup_failures_total
// (metrics/catalogue.h): a disk that fills up shows in the metrics, not
// only in the logs. Thread-safe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace pixtrand::base {

// more: further attributes of the line (the process id of a browser that
// would not end).
void ReportCleanupFailure(std::string_view path, const Error& err,
                          std::initializer_list<log::Attr> more = {});
// Clean-up failures reported since the program began.
uint64_t CleanupFailures();

}  // namespace pixtrand::base
