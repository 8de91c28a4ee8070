/*
 * Validates a comma-separated list of page ranges and turns page range refusals from the browser
 * into errors of the same kind. CheckPageRanges cuts the list at its commas and trims each piece,
 * checkRange splits a piece at its dash, and page reads the numbers; the first bad range ends the
 * check. The errors built here have ErrInvalidPageRanges as their direct cause, and
 * PageRangesProblem relies on that to find their text again under later layers.
 */
#include "service/page_ranges.h"

#include <cstdint>

#include "base/text.h"
#include "cdp/message.h"

namespace pixtrand::service {

const base::Error ErrInvalidPageRanges = base::Error::New("invalid page ranges");

namespace {

constexpr std::string_view kBlanks = " \t\n\v\f\r";
constexpr uint64_t kMaxPage = 4294967295;

std::string_view trim(std::string_view s) {
  const size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

base::Error invalid(std::string_view range, std::string_view reason = {}) {
  std::string text = "invalid page range " + base::Quote(range);
  if (!reason.empty()) text += ": " + std::string(reason);
  return base::Error::WithCause(std::move(text), ErrInvalidPageRanges);
}

// A page number as written (no blanks), or the reason it is none.
base::Result<uint64_t> page(std::string_view range, std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return base::Fail(invalid(range));
  uint64_t n = 0;
  bool tooLarge = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return base::Fail(invalid(range));
    // Once n passes kMaxPage it stops growing, so the largest value computed is 42949672959 and 64
    // bits cannot overflow. The loop still runs on, so a later non-digit is reported as bad
    // syntax, not as out of range.
    if (!tooLarge) n = n * 10 + static_cast<uint64_t>(c - '0');
    tooLarge = tooLarge || n > kMaxPage;
  }
  if (tooLarge) return base::Fail(invalid(range, "page number out of range"));
  if (n == 0) return base::Fail(invalid(range, "pages count from 1"));
  return n;
}

// Expects a range that is trimmed and not empty.
base::Status checkRange(std::string_view range) {
  const size_t dash = range.find('-');
  if (dash == std::string_view::npos) {
    if (auto n = page(range, range); !n) return base::Fail(n.error());
    return base::Ok();
  }
  if (range == "-") return base::Ok();
  const std::string_view from = range.substr(0, dash), to = range.substr(dash + 1);
  if (to.find('-') != std::string_view::npos) return base::Fail(invalid(range));
  // An open end: the number right at the dash.
  if (from.empty()) {
    if (auto n = page(range, to); !n) return base::Fail(n.error());
    return base::Ok();
  }
  if (to.empty()) {
    if (auto n = page(range, from); !n) return base::Fail(n.error());
    return base::Ok();
  }
  // With both ends present, blanks at the dash are dropped: "1 - 2" splits into "1 " and " 2".
  // Open ends skip this trim, so "1 -" fails on its blank.
  auto first = page(range, trim(from));
  if (!first) return base::Fail(first.error());
  auto last = page(range, trim(to));
  if (!last) return base::Fail(last.error());
  if (*last < *first) return base::Fail(invalid(range, "it ends before it starts"));
  return base::Ok();
}

}  // namespace

base::Status CheckPageRanges(std::string_view ranges) {
  while (true) {
    const size_t comma = ranges.find(',');
    // Without a comma, substr takes all that is left. "1,,2," yields "1", "", "2" and "", and the
    // empty pieces are skipped.
    if (const std::string_view range = trim(ranges.substr(0, comma)); !range.empty()) {
      if (auto st = checkRange(range); !st) return st;
    }
    if (comma == std::string_view::npos) return base::Ok();
    ranges.remove_prefix(comma + 1);
  }
}

base::Error pageRangesRefused(std::string_view ranges, const base::Error& err) {
  const auto reply = cdp::AsCdpError(err);
  if (!reply || !reply->message.starts_with("Page range")) return {};
  if (reply->message == "Page range exceeds page count") {
    return base::Error::WithCause("page ranges " + base::Quote(ranges) + " are past the last page",
                                  ErrInvalidPageRanges);
  }
  return base::Error::WithCause(
      "page ranges " + base::Quote(ranges) + " refused by the browser: " + reply->message,
      ErrInvalidPageRanges);
}

std::optional<std::string> PageRangesProblem(const base::Error& err) {
  // Looks for the layer directly above ErrInvalidPageRanges, since its message names the range
  // without the outer layers' prefixes.
  for (base::Error e = err; e; e = e.Unwrap()) {
    if (e.Unwrap() == ErrInvalidPageRanges) return e.Message();
  }
  return std::nullopt;
}

}  // namespace pixtrand::service
