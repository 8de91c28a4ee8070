// Page ranges of a PDF ("1-5, 8, 11-"): the syntax the browser prints them
// in, checked before a render starts, and the browser's refusal of ranges
// the check cannot judge (those past the last page of the document), so that
// both are answered as the client's mistake.
//
// The syntax: ranges separated by commas, blanks around each, empty ones
// left out (so "" and " , " are all pages); a range is a page N, N-M (blanks
// around the dash allowed), N- (from N to the end), -M (from the first to
// M) or - (all); a page is a decimal number from 1 to 4294967295, with an
// optional "+" before it; no range ends before it starts.
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pixtrand::service {

// "invalid page ranges": wrapped by every error of the two kinds above.
extern const base::Error ErrInvalidPageRanges;

// Checks ranges (see above). Fails with "invalid page range %q" (the range
// as written, without its blanks) and, where it helps, a reason: ": pages
// count from 1", ": page number out of range", ": it ends before it starts".
base::Status CheckPageRanges(std::string_view ranges);

// The error of a print that the browser refused with err: when err is the
// browser's page range error, one wrapping ErrInvalidPageRanges (ranges
// "past the last page", or "refused by the browser: <its words>");
// otherwise none.
base::Error pageRangesRefused(std::string_view ranges, const base::Error& err);

// What to tell the client about its page ranges when err is or wraps
// ErrInvalidPageRanges: the text of the error made for them above (without
// the layers a render wraps it in); none otherwise.
std::optional<std::string> PageRangesProblem(const base::Error& err);

}  // namespace pixtrand::service
