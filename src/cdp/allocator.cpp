/*
 * Starts one browser session per Allocate call and shares its ownership through a locked list;
 * Wait, which the destructor also runs, empties that list and closes what it held.
 */
#include "cdp/allocator.h"

#include "cdp/errors.h"

namespace pixtrand::cdp {

ExecAllocator::~ExecAllocator() { Wait(); }

void ExecAllocator::Wait() {
  std::vector<std::shared_ptr<BrowserSession>> sessions;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock and closed after it, so slow teardowns do not block an Allocate.
    sessions.swap(sessions_);
  }
  for (auto& s : sessions) (void)s->Close(base::Clock::now() + kTeardownLimit);
}

base::Result<std::shared_ptr<BrowserSession>> ExecAllocator::Allocate(
    const base::Context& ctx, const std::vector<BrowserOption>& opts) {
  if (!FromContext(ctx)) return std::unexpected(ErrInvalidContext);
  auto session = BrowserSession::Launch(ctx, settings_, opts);
  if (!session) return session;
  std::lock_guard lock(mu_);
  // Sessions closed by their contexts' end operations are let go here.
  std::erase_if(sessions_, [](const std::shared_ptr<BrowserSession>& s) { return s->Closed(); });
  sessions_.push_back(*session);
  return session;
}

}  // namespace pixtrand::cdp
