// Listeners: functions that receive every decoded event (and every reply
// envelope) of a browser or a target until their scope ends.
//
// A ListenerList is guarded by its own lock; Dispatch calls the listener
// functions under that lock, in registration order, on the task that reads
// the messages (the browser's reader task). A listener function must
// therefore return quickly: it must not register a listener on the same
// list, and must not wait for the reply to a command (the reader task
// delivers that reply). Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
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
// dispatch after that. It keeps only the scope's end (its stop token), not
// the scope: dropping it never releases what the scope carries, on
// whichever task that happens.
struct CancelableListener {
  std::stop_token done;  // of the listener's scope
  ListenerFunc fn;

  CancelableListener() = default;
  CancelableListener(const base::Context& ctx, ListenerFunc f) : done(ctx.StopToken()), fn(std::move(f)) {}
  bool Ended() const { return done.stop_requested(); }
};

// Calls every listener whose scope has not ended with value, in list order,
// and returns the list without the ended ones (the others keep their order).
std::vector<CancelableListener> runListeners(std::vector<CancelableListener> listeners,
                                             const Incoming& value);

class ListenerList {
 public:
  // Appends a listener. After Close the listener is dropped at once:
  // nothing would ever be dispatched to it.
  void Add(const base::Context& ctx, ListenerFunc fn);
  // Appends listeners registered before this list existed, in their order.
  void AddAll(std::vector<CancelableListener> more);
  void Dispatch(const Incoming& value);
  // Drops every listener and refuses new ones; called by the owner's end
  // operation. Listener functions (and what they hold) are released on the
  // caller's thread.
  void Close();

 private:
  mutable std::mutex mu_;
  std::vector<CancelableListener> items_;
  bool closed_ = false;
};

}  // namespace pixtrand::cdp
