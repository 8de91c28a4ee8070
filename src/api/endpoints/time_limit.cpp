#include "api/endpoints/time_limit.h"

namespace pixtrand::api {
namespace {

base::CancelScope bounded(const base::Context& ctx, std::optional<base::Duration> limit,
                          NonPositiveLimit rule, bool& limited) {
  limited = false;
  if (!limit || (*limit <= base::Duration::zero() && rule == NonPositiveLimit::kNoLimit)) {
    return base::WithCancel(ctx);
  }
  const base::TimePoint now = base::Clock::now();
  if (*limit >= base::TimePoint::max() - now) return base::WithCancel(ctx);  // beyond the clock
  limited = true;
  // A deadline that has passed already is now, however far back it lies.
  return base::WithDeadline(ctx, *limit <= base::Duration::zero() ? now : now + *limit);
}

}  // namespace

TimeLimit::TimeLimit(const base::Context& ctx, std::optional<base::Duration> limit, NonPositiveLimit rule)
    : scope_(bounded(ctx, limit, rule, limited_)) {}

}  // namespace pixtrand::api
