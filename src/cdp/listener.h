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

#include <cstdint>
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
// dispatch after that (or at once, when it is removed by its id).
struct cancelableListener {
  base::Context ctx;
  ListenerFunc fn;
  uint64_t id = 0;  // given by ListenerList::Add
};

// Calls every listener whose scope has not ended with value, in list order,
// and returns the list without the ended ones (the others keep their order).
std::vector<cancelableListener> runListeners(std::vector<cancelableListener> listeners,
                                             const Incoming& value);

class ListenerList {
 public:
  // Appends a listener and returns its id. After Close the listener is
  // dropped at once: nothing would ever be dispatched to it.
  uint64_t Add(base::Context ctx, ListenerFunc fn);
  // Appends listeners registered before this list existed, in their order.
  void AddAll(std::vector<cancelableListener> more);
  // Drops the listener with this id, if it is still there.
  void Remove(uint64_t id);
  void Dispatch(const Incoming& value);
  // Drops every listener and refuses new ones; called when the task that
  // dispatches has stopped. Listener functions (and what they hold, such as
  // scopes that own the list's owner) are released by the caller's thread.
  void Close();
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::vector<cancelableListener> items_;
  uint64_t next_id_ = 0;
  bool closed_ = false;
};

}  // namespace pixtrand::cdp
