// Listeners: functions that receive every decoded event (and every reply
// envelope) of a browser or a target until their scope ends.
//
// A ListenerList is guarded by its own lock; Dispatch calls the listener
// functions under that lock, in registration order, on the task that reads
// the messages (the browser's reader task or a target's intake task). A
// listener function must therefore return quickly and must not register a
// listener on the same list (nor send a command through the same object,
// which registers one). Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "cdp/message.h"
#include "cdp/proto/event.h"

namespace pixtrand::cdp {

// What a listener receives: a decoded event or a reply envelope.
struct Incoming {
  std::shared_ptr<const CdpMessage> reply;  // set for a reply
  std::shared_ptr<const Event> event;       // set for an event

  // The event as record E, or null.
  template <class E>
  const E* As() const {
    return event ? event->As<E>() : nullptr;
  }
};

using ListenerFunc = std::function<void(const Incoming&)>;

// A listener lives until its scope ends; it is dropped at the first
// dispatch after that.
struct cancelableListener {
  base::Context ctx;
  ListenerFunc fn;
};

// Calls every listener whose scope has not ended with value, in list order,
// and returns the list without the ended ones (the others keep their order).
std::vector<cancelableListener> runListeners(std::vector<cancelableListener> listeners,
                                             const Incoming& value);

class ListenerList {
 public:
  void Add(base::Context ctx, ListenerFunc fn) {
    std::lock_guard lock(mu_);
    items_.push_back(cancelableListener{std::move(ctx), std::move(fn)});
  }
  // Appends listeners registered before this list existed, in their order.
  void AddAll(std::vector<cancelableListener> more) {
    std::lock_guard lock(mu_);
    for (auto& l : more) items_.push_back(std::move(l));
  }
  void Dispatch(const Incoming& value) {
    std::lock_guard lock(mu_);
    items_ = runListeners(std::move(items_), value);
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<cancelableListener> items_;
};

}  // namespace pixtrand::cdp
