// TimeLimit: the request's scope bounded by the time limit its `timeout`
// query parameter asks for. Both render routes turn their duration into a
// deadline here and nowhere else.
//
// Saturating: a deadline beyond the clock's range is no limit at all, and
// one before the clock's start has passed already, so no duration wraps
// around. The routes differ in one rule, what a zero or negative limit
// means (NonPositiveLimit). The scope ends when the TimeLimit is destroyed
// (on every way out of the handler). Per request; not thread-safe.
#pragma once

#include <optional>

#include "base/context.h"
#include "base/duration.h"

namespace pixtrand::api {

enum class NonPositiveLimit {
  kNoLimit,  // GET /render: zero or less sets no limit
  kEnded,    // GET /render/csv: zero or less is applied, the scope has ended
};

class TimeLimit {
 public:
  // A child of ctx that ends after limit, or never on its own when there is
  // no limit (limit empty, beyond the clock, or not positive under kNoLimit).
  TimeLimit(const base::Context& ctx, std::optional<base::Duration> limit, NonPositiveLimit rule);
  ~TimeLimit() { scope_.cancel(); }
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;

  const base::Context& Context() const { return scope_.ctx; }
  // Whether a deadline applies.
  bool Limited() const { return limited_; }

 private:
  bool limited_ = false;  // set while scope_ is made, so declared before it
  base::CancelScope scope_;
};

}  // namespace pixtrand::api
