/*
 * Calls listeners and prunes ended ones in one pass: Dispatch moves the list out, runListeners
 * compacts it while calling, and the lock held throughout makes Add, AddAll and Close wait.
 */
#include "cdp/listener.h"

namespace pixtrand::cdp {

std::vector<CancelableListener> runListeners(std::vector<CancelableListener> listeners,
                                             const Incoming& value) {
  size_t kept = 0;
  for (size_t i = 0; i < listeners.size(); ++i) {
    if (listeners[i].Ended()) continue;
    listeners[i].fn(value);
    // With entry 0 of three ended, entry 1 moves to 0 and entry 2 to 1; the test avoids a
    // self-move.
    if (kept != i) listeners[kept] = std::move(listeners[i]);
    ++kept;
  }
  listeners.resize(kept);
  return listeners;
}

void ListenerList::Add(const base::Context& ctx, ListenerFunc fn) {
  CancelableListener l(ctx, std::move(fn));
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    return;  // l is released here, outside the lock
  }
  items_.push_back(std::move(l));
}

void ListenerList::AddAll(std::vector<CancelableListener> more) {
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    return;
  }
  for (auto& l : more) items_.push_back(std::move(l));
}

void ListenerList::Dispatch(const Incoming& value) {
  std::lock_guard lock(mu_);
  items_ = runListeners(std::move(items_), value);
}

void ListenerList::Close() {
  std::vector<CancelableListener> dropped;
  // Declared after dropped, so the lock is released before the listeners are destroyed.
  std::lock_guard lock(mu_);
  closed_ = true;
  dropped.swap(items_);
}

}  // namespace pixtrand::cdp
