/*
 * Keeps listeners in registration order and passes each incoming value to those whose scope has
 * not ended, dropping the ended ones on the way. Dispatch moves the list through runListeners and
 * back while holding mu_, which guards every other method too. Once Close has run, Add and AddAll
 * discard what they are given.
 */
#include "cdp/listener.h"

namespace pixtrand::cdp {

std::vector<cancelableListener> runListeners(std::vector<cancelableListener> listeners,
                                             const Incoming& value) {
  size_t kept = 0;
  for (size_t i = 0; i < listeners.size(); ++i) {
    if (listeners[i].Ended()) continue;
    listeners[i].fn(value);
    // Survivors slide down over dropped slots: with A, ended B, C, the listener C moves to slot 1
    // and two remain. The test avoids moving an element onto itself.
    if (kept != i) listeners[kept] = std::move(listeners[i]);
    ++kept;
  }
  listeners.resize(kept);
  return listeners;
}

uint64_t ListenerList::Add(const base::Context& ctx, ListenerFunc fn) {
  cancelableListener l(ctx, std::move(fn));
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    return 0;  // l is released here, outside the lock
  }
  // Ids start at 1, which leaves 0 to mean "not added".
  l.id = ++next_id_;
  items_.push_back(std::move(l));
  return next_id_;
}

void ListenerList::AddAll(std::vector<cancelableListener> more) {
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    return;
  }
  for (auto& l : more) {
    l.id = ++next_id_;
    items_.push_back(std::move(l));
  }
}

void ListenerList::Remove(uint64_t id) {
  // Declared before the lock so that it is destroyed after the unlock; whatever the function holds
  // is then released without mu_ held.
  cancelableListener removed;
  std::lock_guard lock(mu_);
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->id == id) {
      removed = std::move(*it);
      items_.erase(it);
      break;
    }
  }
}

void ListenerList::Dispatch(const Incoming& value) {
  std::lock_guard lock(mu_);
  items_ = runListeners(std::move(items_), value);
}

void ListenerList::Close() {
  // Outlives the lock for the same reason as in Remove.
  std::vector<cancelableListener> dropped;
  std::lock_guard lock(mu_);
  closed_ = true;
  dropped.swap(items_);
}

size_t ListenerList::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace pixtrand::cdp
