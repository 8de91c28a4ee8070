// The event decoder: the list of every event record the driver knows.
// Adding an event is adding its record to its domain header and to kEvents.
#include <string>
#include <unordered_map>

#include "base/text.h"
#include "cdp/proto/dom.h"
#include "cdp/proto/event.h"
#include "cdp/proto/fetch.h"
#include "cdp/proto/network.h"
#include "cdp/proto/page.h"
#include "cdp/proto/runtime.h"
#include "cdp/proto/target.h"

namespace pixtrand::cdp {

// Turns a protocol method name and its raw params into a typed event record. The type list kEvents
// is expanded once into a table from each record's kMethod to a decode function for that type, and
// UnmarshalEvent looks the method up there and calls the function. A name outside the table yields
// an error that has this one as its cause, so callers can tell an unknown event from malformed
// params.
const base::Error ErrUnknownEvent = base::Error::New("unknown command or event");

namespace {

// Has no data; it exists to carry a pack of types. Passing kEvents{} to buildTable lets the
// compiler deduce the pack again.
template <class... E>
struct EventList {};

using kEvents = EventList<
    // DOM
    dom::EventDocumentUpdated, dom::EventSetChildNodes, dom::EventChildNodeInserted,
    dom::EventChildNodeRemoved, dom::EventChildNodeCountUpdated, dom::EventAttributeModified,
    dom::EventAttributeRemoved, dom::EventCharacterDataModified, dom::EventShadowRootPushed,
    dom::EventShadowRootPopped, dom::EventPseudoElementAdded, dom::EventPseudoElementRemoved,
    dom::EventDistributedNodesUpdated, dom::EventInlineStyleInvalidated, dom::EventScrollableFlagUpdated,
    dom::EventTopLayerElementsUpdated,
    // Fetch
    fetch::EventRequestPaused,
    // Network
    network::EventRequestWillBeSent, network::EventResponseReceived, network::EventLoadingFinished,
    network::EventLoadingFailed,
    // Page
    page::EventFrameNavigated, page::EventFrameAttached, page::EventFrameDetached,
    page::EventFrameStartedLoading, page::EventFrameStoppedLoading, page::EventLifecycleEvent,
    page::EventLoadEventFired, page::EventNavigatedWithinDocument, page::EventDomContentEventFired,
    page::EventFileChooserOpened, page::EventCompilationCacheProduced, page::EventFrameRequestedNavigation,
    page::EventFrameStartedNavigating, page::EventFrameSubtreeWillBeDetached, page::EventFrameResized,
    page::EventDocumentOpened, page::EventInterstitialShown, page::EventInterstitialHidden,
    page::EventJavascriptDialogOpening, page::EventJavascriptDialogClosed, page::EventScreencastFrame,
    page::EventScreencastVisibilityChanged, page::EventBackForwardCacheNotUsed, page::EventWindowOpen,
    // Runtime
    runtime::EventExecutionContextCreated, runtime::EventExecutionContextDestroyed,
    runtime::EventExecutionContextsCleared,
    // Target
    target::EventTargetCreated, target::EventTargetInfoChanged, target::EventTargetDestroyed,
    target::EventAttachedToTarget, target::EventDetachedFromTarget>;

using Decoder = base::Result<std::shared_ptr<Event>> (*)(const json::RawMessage& params);

template <class E>
base::Result<std::shared_ptr<Event>> decode(const json::RawMessage& params) {
  auto ev = std::make_shared<E>();
  // Some events come without params. The record then keeps its default values, and since no JSON
  // is decoded, its Required members are not checked either.
  if (!params.empty()) {
    if (auto st = json::Unmarshal(params, *ev); !st) return std::unexpected(st.error());
  }
  return ev;
}

// Expands to one {method, function} pair per listed type. The string_view keys refer to static
// constants, so they stay valid for the table's lifetime. Two records with the same kMethod would
// leave a single entry.
template <class... E>
std::unordered_map<std::string_view, Decoder> buildTable(EventList<E...>) {
  return {{E::kMethod, &decode<E>}...};
}

const std::unordered_map<std::string_view, Decoder>& table() {
  // Built on the first call, which the language makes thread-safe, and deliberately not deleted,
  // so that a lookup during program shutdown still finds a live table.
  static const auto* t = new std::unordered_map<std::string_view, Decoder>(buildTable(kEvents{}));
  return *t;
}

}  // namespace

base::Result<std::shared_ptr<Event>> UnmarshalEvent(std::string_view method, const json::RawMessage& params) {
  const auto& t = table();
  const auto it = t.find(method);
  if (it == t.end()) {
    // The text quotes the offending method, while the wrapped cause stays the same for all unknown
    // methods and can be tested for.
    return std::unexpected(
        base::Error::WithCause("unknown command or event " + base::Quote(method), ErrUnknownEvent));
  }
  return it->second(params);
}

}  // namespace pixtrand::cdp
