/*
 * Stores an executor in a scope under the address of kExecutorKey and looks it up by that same
 * address.
 */
#include "cdp/executor.h"

namespace pixtrand::cdp {
namespace {

// The address is the key; the value is not read.
const char kExecutorKey = 0;

}  // namespace

base::Context WithExecutor(const base::Context& parent, std::shared_ptr<Executor> ex) {
  return base::WithValue(parent, &kExecutorKey, std::move(ex));
}

std::shared_ptr<Executor> ExecutorFromContext(const base::Context& ctx) {
  const auto* ex = ctx.Get<std::shared_ptr<Executor>>(&kExecutorKey);
  return ex ? *ex : nullptr;
}

}  // namespace pixtrand::cdp
