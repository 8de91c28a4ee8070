#include "cdp/listener.h"

namespace pixtrand::cdp {

std::vector<cancelableListener> runListeners(std::vector<cancelableListener> listeners,
                                             const Incoming& value) {
  size_t kept = 0;
  for (size_t i = 0; i < listeners.size(); ++i) {
    if (listeners[i].ctx.Done()) continue;
    listeners[i].fn(value);
    if (kept != i) listeners[kept] = std::move(listeners[i]);
    ++kept;
  }
  listeners.resize(kept);
  return listeners;
}

}  // namespace pixtrand::cdp
