/*
 * Passes the caller's context on to the stored function; an Action without one succeeds, so an
 * empty entry does not stop Tasks.
 */
#include "cdp/action.h"

namespace pixtrand::cdp {

base::Status Action::Do(const base::Context& ctx) const {
  if (!fn_) return base::Ok();
  return fn_(ctx);
}

Action ActionFunc(Action::Func f) { return Action(std::move(f), 0); }

base::Status Tasks::Do(const base::Context& ctx) const {
  for (const auto& a : actions_) {
    if (auto st = a.Do(ctx); !st) return st;
  }
  return base::Ok();
}

}  // namespace pixtrand::cdp
