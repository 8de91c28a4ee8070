// Protocol events: the common base of every event record and the decoder
// from a method name to its record.
//
// An event record derives from EventOf<Self> and names its method (kMethod)
// and its record type (kName, the text printed for "%T"). The set of known
// events is the list in events.cpp; adding an event is adding its record
// there. Decoded events are shared between listeners and the driver's own
// handlers as std::shared_ptr; they are not changed after decoding, except
// by the DOM mirror, which takes ownership of the node records it receives.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "cdp/json.h"

namespace pixtrand::cdp {

class Event {
 public:
  virtual ~Event() = default;
  // "Domain.member", for example "Page.frameNavigated".
  virtual std::string_view Method() const = 0;
  // The record's name, for example "page::EventFrameNavigated".
  virtual std::string_view TypeName() const = 0;

  // The event as record E, or null when it is another event.
  template <class E>
  const E* As() const {
    return Method() == E::kMethod ? static_cast<const E*>(this) : nullptr;
  }
  template <class E>
  E* As() {
    return Method() == E::kMethod ? static_cast<E*>(this) : nullptr;
  }
};

template <class Self>
class EventOf : public Event {
 public:
  std::string_view Method() const override { return Self::kMethod; }
  std::string_view TypeName() const override { return Self::kName; }
};

// Wrapped by the decoder's error for a method it does not know.
extern const base::Error ErrUnknownEvent;

// Decodes params into the event record named by method. Fails with
// "unknown command or event %q" (wrapping ErrUnknownEvent) for a method
// without a record, and with the JSON error when params do not fit.
base::Result<std::shared_ptr<Event>> UnmarshalEvent(std::string_view method, const json::RawMessage& params);

}  // namespace pixtrand::cdp
