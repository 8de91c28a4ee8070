// Page domain: the frame record of the page model, and the commands and
// events the driver and the rendering service use.
//
// Frame is the protocol's frame object plus the members kept by the driver
// (State, Root, Nodes and the frame's lock `mu`, which guards State,
// parentId, Root and Nodes once the frame is in a Target's table).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cdp/json.h"
#include "cdp/proto/dom.h"
#include "cdp/proto/event.h"

namespace pixtrand::cdp::page {

using FrameID = std::string;

// Flags of Frame::State that the driver keeps.
inline constexpr uint16_t kFrameLoading = 0x0800;
// Each flag is a single bit, so both can be set at once: 0x0800 | 0x2000 gives 0x2800, which fits
// the 16 bits of State. Test and clear them by mask, not by comparing State as a whole.
inline constexpr uint16_t kFrameAttached = 0x2000;

// The mutex member makes a Frame neither copyable nor movable, which is why the tree and the
// events hold it through shared_ptr. Fields visits the protocol's members alone; State, Root,
// Nodes and mu never take part in the JSON.
struct Frame {
  FrameID id;
  // Not required below, because the top frame of a page has no parent; it is empty there.
  FrameID parentId;
  // Names the load that produced the frame's current document. A navigation to a new document
  // brings a new one while id can stay the same, so compare this to tell two documents of one
  // frame apart.
  std::string loaderId;
  std::string name;
  std::string url;
  std::string urlFragment;
  std::string domainAndRegistry;
  std::string securityOrigin;
  std::string mimeType;
  std::string unreachableUrl;
  json::RawMessage adFrameStatus;
  std::string secureContextType;
  std::string crossOriginIsolatedContextType;
  std::vector<std::string> gatedAPIFeatures;

  // Kept by the driver.
  uint16_t State = 0;
  // Root and Nodes share ownership of the node records: erasing an entry from Nodes does not free
  // a node that the tree under Root still holds. When the document is replaced, both have to be
  // reset together.
  std::shared_ptr<dom::Node> Root;
  std::unordered_map<dom::NodeID, std::shared_ptr<dom::Node>> Nodes;
  // Mutable, so that code holding a const Frame can still lock it: shared for reading, exclusive
  // for changing a guarded member.
  mutable std::shared_mutex mu;

  // Takes no lock, although parentId is a guarded member. Decode into a frame before it is shared
  // through a Target's table, or hold mu around the call.
  template <class V>
  void Fields(V& v) {
    v("id", id, json::Required);
    v("parentId", parentId);
    v("loaderId", loaderId, json::Required);
    v("name", name);
    v("url", url, json::Required);
    v("urlFragment", urlFragment);
    v("domainAndRegistry", domainAndRegistry);
    v("securityOrigin", securityOrigin, json::Required);
    v("mimeType", mimeType, json::Required);
    v("unreachableUrl", unreachableUrl);
    v("adFrameStatus", adFrameStatus);
    v("secureContextType", secureContextType);
    v("crossOriginIsolatedContextType", crossOriginIsolatedContextType);
    v("gatedAPIFeatures", gatedAPIFeatures);
  }
};

// Recursive: a page with two plain iframes is one FrameTree with the main frame and two
// childFrames, whose own childFrames are empty. Frames are held by shared_ptr, so a walk over the
// tree can keep them without copying.
struct FrameTree {
  std::shared_ptr<Frame> frame;
  std::vector<FrameTree> childFrames;

  template <class V>
  void Fields(V& v) {
    v("frame", frame, json::Required);
    v("childFrames", childFrames);
  }
};

// Used as a screenshot's clip and as the viewport of emulation::SetDeviceMetricsOverrideParams.
// All five members are required and scale starts at 0, so the caller has to set it: 1 keeps the
// size, while 800 by 600 at scale 2 gives 1600 by 1200 pixels on a device scale factor of 1.
struct Viewport {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double scale = 0;

  template <class V>
  void Fields(V& v) {
    v("x", x, json::Required);
    v("y", y, json::Required);
    v("width", width, json::Required);
    v("height", height, json::Required);
    v("scale", scale, json::Required);
  }
};

// --- commands ---

struct EnableParams {
  // The browser sends the Page events below to a session after this command, so it has to come
  // before a navigation whose events are awaited.
  static constexpr std::string_view kMethod = "Page.enable";
  static constexpr std::string_view kName = "page::EnableParams";
  bool enableFileChooserOpenedEvent = false;

  template <class V>
  void Fields(V& v) {
    v("enableFileChooserOpenedEvent", enableFileChooserOpenedEvent);
  }
};

// A navigation that fails, on an unresolved host for example, still gets a normal reply, with the
// reason in errorText. Checking the command's error alone is therefore not enough. An empty
// loaderId with no errorText means that the navigation stayed within the document.
struct NavigateReturns {
  FrameID frameId;
  std::string loaderId;
  std::string errorText;
  bool isDownload = false;

  template <class V>
  void Fields(V& v) {
    v("frameId", frameId);
    v("loaderId", loaderId);
    v("errorText", errorText);
    v("isDownload", isDownload);
  }
};

// Starts a navigation; the reply does not mean that the page has loaded. The wait for that reads
// the events further down, matched with the loaderId of the reply. An empty frameId addresses the
// top frame.
struct NavigateParams {
  static constexpr std::string_view kMethod = "Page.navigate";
  static constexpr std::string_view kName = "page::NavigateParams";
  using Returns = NavigateReturns;
  std::string url;
  std::string referrer;
  std::string transitionType;
  FrameID frameId;
  std::string referrerPolicy;

  template <class V>
  void Fields(V& v) {
    v("url", url, json::Required);
    v("referrer", referrer);
    v("transitionType", transitionType);
    v("frameId", frameId);
    v("referrerPolicy", referrerPolicy);
  }
};

struct GetFrameTreeReturns {
  // Optional and not required, so a reply without a tree can be told from a tree with default
  // contents. Test it before use.
  std::optional<FrameTree> frameTree;

  template <class V>
  void Fields(V& v) {
    v("frameTree", frameTree);
  }
};

struct GetFrameTreeParams {
  static constexpr std::string_view kMethod = "Page.getFrameTree";
  static constexpr std::string_view kName = "page::GetFrameTreeParams";
  using Returns = GetFrameTreeReturns;

  // Empty because the command has no parameters; the method still has to exist, since a visitor
  // calls Fields on whichever record it is given.
  template <class V>
  void Fields(V&) {}
};

struct CaptureScreenshotReturns {
  // Base64 text in the JSON, image bytes here. It is not marked required, so check for an empty
  // image before using it.
  json::Base64 data;

  template <class V>
  void Fields(V& v) {
    v("data", data);
  }
};

struct CaptureScreenshotParams {
  static constexpr std::string_view kMethod = "Page.captureScreenshot";
  static constexpr std::string_view kName = "page::CaptureScreenshotParams";
  using Returns = CaptureScreenshotReturns;
  std::string format;
  // Optional because 0 is a legal quality, distinct from leaving the choice to the browser. It
  // matters for lossy formats such as jpeg, not for png.
  std::optional<int64_t> quality;
  // The area to capture, in CSS pixels of the page. For an area outside the visible part, set
  // captureBeyondViewport as well.
  std::optional<Viewport> clip;
  bool fromSurface = false;
  bool captureBeyondViewport = false;
  bool optimizeForSpeed = false;

  template <class V>
  void Fields(V& v) {
    v("format", format);
    v("quality", quality);
    v("clip", clip);
    v("fromSurface", fromSurface);
    v("captureBeyondViewport", captureBeyondViewport);
    v("optimizeForSpeed", optimizeForSpeed);
  }
};

// Which member is filled depends on the transferMode of the command: by default the document comes
// in data, while "ReturnAsStream" leaves data empty and gives a handle in stream, to be read
// through the IO domain.
struct PrintToPDFReturns {
  json::Base64 data;
  std::string stream;

  template <class V>
  void Fields(V& v) {
    v("data", data);
    v("stream", stream);
  }
};

// The numeric members are std::optional: a margin of 0 is a value the
// caller sends on purpose.
struct PrintToPDFParams {
  static constexpr std::string_view kMethod = "Page.printToPDF";
  static constexpr std::string_view kName = "page::PrintToPDFParams";
  using Returns = PrintToPDFReturns;
  bool landscape = false;
  bool displayHeaderFooter = false;
  bool printBackground = false;
  std::optional<double> scale;
  // Paper sizes and margins are in inches, so A4 is about 8.27 by 11.69. An unset margin gets the
  // browser's default of about 1 cm, while one set to 0 prints to the paper's edge.
  std::optional<double> paperWidth;
  std::optional<double> paperHeight;
  std::optional<double> marginTop;
  std::optional<double> marginBottom;
  std::optional<double> marginLeft;
  std::optional<double> marginRight;
  // One-based pages and ranges as text, for example "1-5, 8"; left empty, the whole document is
  // printed.
  std::string pageRanges;
  // The two templates have an effect only when displayHeaderFooter is true.
  std::string headerTemplate;
  std::string footerTemplate;
  // When true, a size given by the page's own @page rule wins over paperWidth and paperHeight.
  bool preferCSSPageSize = false;
  std::string transferMode;
  bool generateTaggedPDF = false;
  bool generateDocumentOutline = false;

  template <class V>
  void Fields(V& v) {
    v("landscape", landscape);
    v("displayHeaderFooter", displayHeaderFooter);
    v("printBackground", printBackground);
    v("scale", scale);
    v("paperWidth", paperWidth);
    v("paperHeight", paperHeight);
    v("marginTop", marginTop);
    v("marginBottom", marginBottom);
    v("marginLeft", marginLeft);
    v("marginRight", marginRight);
    v("pageRanges", pageRanges);
    v("headerTemplate", headerTemplate);
    v("footerTemplate", footerTemplate);
    v("preferCSSPageSize", preferCSSPageSize);
    v("transferMode", transferMode);
    v("generateTaggedPDF", generateTaggedPDF);
    v("generateDocumentOutline", generateDocumentOutline);
  }
};

// EventLifecycleEvent arrives only after this command has been sent with enabled true;
// EnableParams alone does not bring it. The member is required so that false can be sent to stop
// the events.
struct SetLifecycleEventsEnabledParams {
  static constexpr std::string_view kMethod = "Page.setLifecycleEventsEnabled";
  static constexpr std::string_view kName = "page::SetLifecycleEventsEnabledParams";
  bool enabled = false;

  template <class V>
  void Fields(V& v) {
    v("enabled", enabled, json::Required);
  }
};

struct AddScriptToEvaluateOnNewDocumentReturns {
  // The handle by which the protocol removes the script again; keep it if the script must not last
  // as long as the session.
  std::string identifier;

  template <class V>
  void Fields(V& v) {
    v("identifier", identifier);
  }
};

// Runs source in every new document of the page (each frame's), before the
// document's own scripts; worldName empty: the page's main world.
struct AddScriptToEvaluateOnNewDocumentParams {
  static constexpr std::string_view kMethod = "Page.addScriptToEvaluateOnNewDocument";
  static constexpr std::string_view kName = "page::AddScriptToEvaluateOnNewDocumentParams";
  using Returns = AddScriptToEvaluateOnNewDocumentReturns;
  // The document already loaded is not affected, so send the command before the NavigateParams
  // whose page needs the script.
  std::string source;
  std::string worldName;

  template <class V>
  void Fields(V& v) {
    v("source", source, json::Required);
    v("worldName", worldName);
  }
};

// Answers the JavaScript dialog (alert, confirm, prompt, beforeunload) the
// page shows: accept or dismiss it, with promptText as a prompt's input.
struct HandleJavaScriptDialogParams {
  static constexpr std::string_view kMethod = "Page.handleJavaScriptDialog";
  static constexpr std::string_view kName = "page::HandleJavaScriptDialogParams";
  // Required, because false is an answer too: it dismisses the dialog. The page's script stands
  // still until one of the two answers arrives.
  bool accept = false;
  std::string promptText;

  template <class V>
  void Fields(V& v) {
    v("accept", accept, json::Required);
    v("promptText", promptText);
  }
};

// --- events the page model handles ---

struct EventFrameNavigated final : EventOf<EventFrameNavigated> {
  static constexpr std::string_view kMethod = "Page.frameNavigated";
  static constexpr std::string_view kName = "page::EventFrameNavigated";
  // A newly built record: State is 0, Root is null and Nodes is empty, because Fields does not
  // visit them. What the driver kept for a frame with the same id is not carried by the event.
  std::shared_ptr<Frame> frame;
  std::string type;

  template <class V>
  void Fields(V& v) {
    v("frame", frame, json::Required);
    v("type", type, json::Required);
  }
};

// Brings the two ids and no Frame record, because a new frame has not loaded a document yet. Its
// url and loaderId become known with EventFrameNavigated.
struct EventFrameAttached final : EventOf<EventFrameAttached> {
  static constexpr std::string_view kMethod = "Page.frameAttached";
  static constexpr std::string_view kName = "page::EventFrameAttached";
  FrameID frameId;
  FrameID parentFrameId;
  json::RawMessage stack;

  template <class V>
  void Fields(V& v) {
    v("frameId", frameId, json::Required);
    v("parentFrameId", parentFrameId, json::Required);
    v("stack", stack);
  }
};

struct EventFrameDetached final : EventOf<EventFrameDetached> {
  static constexpr std::string_view kMethod = "Page.frameDetached";
  static constexpr std::string_view kName = "page::EventFrameDetached";
  FrameID frameId;
  // "remove" when the frame has left the page, "swap" when it moves to another renderer process
  // and lives on there. A handler that treats both alike would lose a frame that still exists.
  std::string reason;

  template <class V>
  void Fields(V& v) {
    v("frameId", frameId, json::Required);
    v("reason", reason, json::Required);
  }
};

// Reported for each frame on its own, so an iframe can start loading while the main frame has
// finished. EventFrameStoppedLoading with the same frameId is the counterpart.
struct EventFrameStartedLoading final : EventOf<EventFrameStartedLoading> {
  static constexpr std::string_view kMethod = "Page.frameStartedLoading";
  static constexpr std::string_view kName = "page::EventFrameStartedLoading";
  FrameID frameId;

  template <class V>
  void Fields(V& v) {
    v("frameId", frameId, json::Required);
  }
};

struct EventFrameStoppedLoading final : EventOf<EventFrameStoppedLoading> {
  static constexpr std::string_view kMethod = "Page.frameStoppedLoading";
  static constexpr std::string_view kName = "page::EventFrameStoppedLoading";
  FrameID frameId;

  template <class V>
  void Fields(V& v) {
    v("frameId", frameId, json::Required);
  }
};

// --- events the navigation wait reads ---

struct EventLifecycleEvent final : EventOf<EventLifecycleEvent> {
  static constexpr std::string_view kMethod = "Page.lifecycleEvent";
  static constexpr std::string_view kName = "page::EventLifecycleEvent";
  FrameID frameId;
  // Compare it with the loaderId of NavigateReturns as well as comparing frameId: a late event of
  // the previous document has the same frame but the old loader, and would end a wait too early.
  std::string loaderId;
  // The milestone reached, for example "DOMContentLoaded", "load" or "networkIdle". One document
  // yields several of these events, so a wait has to pick its name.
  std::string name;
  // Seconds on a monotonic clock. Use it for differences between events, not as a time of day.
  double timestamp = 0;

  template <class V>
  void Fields(V& v) {
    v("frameId", frameId, json::Required);
    v("loaderId", loaderId, json::Required);
    v("name", name, json::Required);
    v("timestamp", timestamp, json::Required);
  }
};

// Names neither frame nor loader, so the event alone does not show which navigation it belongs to;
// EventLifecycleEvent with the name "load" does.
struct EventLoadEventFired final : EventOf<EventLoadEventFired> {
  static constexpr std::string_view kMethod = "Page.loadEventFired";
  static constexpr std::string_view kName = "page::EventLoadEventFired";
  double timestamp = 0;

  template <class V>
  void Fields(V& v) {
    v("timestamp", timestamp, json::Required);
  }
};

// Sent for a change of fragment or a history API call. The document and its loader stay, so no
// load event follows, and a wait for one would not end.
struct EventNavigatedWithinDocument final : EventOf<EventNavigatedWithinDocument> {
  static constexpr std::string_view kMethod = "Page.navigatedWithinDocument";
  static constexpr std::string_view kName = "page::EventNavigatedWithinDocument";
  FrameID frameId;
  std::string url;
  std::string navigationType;

  template <class V>
  void Fields(V& v) {
    v("frameId", frameId, json::Required);
    v("url", url, json::Required);
    v("navigationType", navigationType);
  }
};

struct EventDomContentEventFired final : EventOf<EventDomContentEventFired> {
  static constexpr std::string_view kMethod = "Page.domContentEventFired";
  static constexpr std::string_view kName = "page::EventDomContentEventFired";
  // The document is parsed at this point, but images and other subresources may still be loading;
  // EventLoadEventFired comes later.
  double timestamp = 0;

  template <class V>
  void Fields(V& v) {
    v("timestamp", timestamp, json::Required);
  }
};

// --- events the page model receives and ignores ---

struct EventFileChooserOpened final : EventOf<EventFileChooserOpened> {
  // Ignored events need records as well: UnmarshalEvent fails with ErrUnknownEvent for a method
  // that has none.
  static constexpr std::string_view kMethod = "Page.fileChooserOpened";
  static constexpr std::string_view kName = "page::EventFileChooserOpened";
  FrameID frameId;
  std::string mode;
  // Not required, since a chooser need not come from an input element; it stays 0 when the browser
  // names no node.
  int64_t backendNodeId = 0;

  template <class V>
  void Fields(V& v) {
    v("frameId", frameId, json::Required);
    v("mode", mode, json::Required);
    v("backendNodeId", backendNodeId);
  }
};

struct EventCompilationCacheProduced final : EventOf<EventCompilationCacheProduced> {
  static constexpr std::string_view kMethod = "Page.compilationCacheProduced";
  static constexpr std::string_view kName = "page::EventCompilationCacheProduced";
  std::string url;
  // Left as raw JSON, unlike the Base64 members elsewhere, so the cache bytes are not decoded.
  json::RawMessage data;

  template <class V>
  void Fields(V& v) {
    v("url", url, json::Required);
    v("data", data, json::Required);
  }
};

// A navigation has been asked for but may still not happen; the url is the one requested, not the
// one the frame shows.
struct EventFrameRequestedNavigation final : EventOf<EventFrameRequestedNavigation> {
  static constexpr std::string_view kMethod = "Page.frameRequestedNavigation";
  static constexpr std::string_view kName = "page::EventFrameRequestedNavigation";
  FrameID frameId;
  std::string reason;
  std::string url;
  std::string disposition;

  template <class V>
  void Fields(V& v) {
    v("frameId", frameId, json::Required);
    v("reason", reason, json::Required);
    v("url", url, json::Required);
    v("disposition", disposition, json::Required);
  }
};

struct EventFrameStartedNavigating final : EventOf<EventFrameStartedNavigating> {
  static constexpr std::string_view kMethod = "Page.frameStartedNavigating";
  static constexpr std::string_view kName = "page::EventFrameStartedNavigating";
  FrameID frameId;
  std::string url;
  std::string loaderId;
  std::string navigationType;

  template <class V>
  void Fields(V& v) {
    v("frameId", frameId, json::Required);
    v("url", url, json::Required);
    v("loaderId", loaderId, json::Required);
    v("navigationType", navigationType, json::Required);
  }
};

struct EventFrameSubtreeWillBeDetached final : EventOf<EventFrameSubtreeWillBeDetached> {
  static constexpr std::string_view kMethod = "Page.frameSubtreeWillBeDetached";
  static constexpr std::string_view kName = "page::EventFrameSubtreeWillBeDetached";
  // The topmost frame of the subtree; the frames below it are not listed.
  FrameID frameId;

  template <class V>
  void Fields(V& v) {
    v("frameId", frameId, json::Required);
  }
};

struct EventFrameResized final : EventOf<EventFrameResized> {
  static constexpr std::string_view kMethod = "Page.frameResized";
  static constexpr std::string_view kName = "page::EventFrameResized";

  // The event has no parameters, so it does not say which frame was resized.
  template <class V>
  void Fields(V&) {}
};

struct EventDocumentOpened final : EventOf<EventDocumentOpened> {
  static constexpr std::string_view kMethod = "Page.documentOpened";
  static constexpr std::string_view kName = "page::EventDocumentOpened";
  // As in EventFrameNavigated, a newly decoded Frame without the driver's own state.
  std::shared_ptr<Frame> frame;

  template <class V>
  void Fields(V& v) {
    v("frame", frame, json::Required);
  }
};

struct EventInterstitialShown final : EventOf<EventInterstitialShown> {
  static constexpr std::string_view kMethod = "Page.interstitialShown";
  static constexpr std::string_view kName = "page::EventInterstitialShown";

  template <class V>
  void Fields(V&) {}
};

struct EventInterstitialHidden final : EventOf<EventInterstitialHidden> {
  static constexpr std::string_view kMethod = "Page.interstitialHidden";
  static constexpr std::string_view kName = "page::EventInterstitialHidden";

  template <class V>
  void Fields(V&) {}
};

struct EventJavascriptDialogOpening final : EventOf<EventJavascriptDialogOpening> {
  static constexpr std::string_view kMethod = "Page.javascriptDialogOpening";
  static constexpr std::string_view kName = "page::EventJavascriptDialogOpening";
  std::string url;
  FrameID frameId;
  std::string message;
  std::string type;
  // False means that the browser will not handle the dialog itself, so the page stays blocked
  // until HandleJavaScriptDialogParams is sent.
  bool hasBrowserHandler = false;
  std::string defaultPrompt;

  template <class V>
  void Fields(V& v) {
    v("url", url, json::Required);
    v("frameId", frameId, json::Required);
    v("message", message, json::Required);
    v("type", type, json::Required);
    v("hasBrowserHandler", hasBrowserHandler, json::Required);
    v("defaultPrompt", defaultPrompt);
  }
};

struct EventJavascriptDialogClosed final : EventOf<EventJavascriptDialogClosed> {
  static constexpr std::string_view kMethod = "Page.javascriptDialogClosed";
  static constexpr std::string_view kName = "page::EventJavascriptDialogClosed";
  FrameID frameId;
  // True when the dialog was accepted. userInput is required but can be empty, for instance after
  // an alert, so it does not tell the two outcomes apart.
  bool result = false;
  std::string userInput;

  template <class V>
  void Fields(V& v) {
    v("frameId", frameId, json::Required);
    v("result", result, json::Required);
    v("userInput", userInput, json::Required);
  }
};

struct EventScreencastFrame final : EventOf<EventScreencastFrame> {
  static constexpr std::string_view kMethod = "Page.screencastFrame";
  static constexpr std::string_view kName = "page::EventScreencastFrame";
  json::Base64 data;
  json::RawMessage metadata;
  // A number that identifies the screencast frame for its acknowledgement; it is unrelated to the
  // text sessionId of CdpMessage.
  int64_t sessionId = 0;

  template <class V>
  void Fields(V& v) {
    v("data", data, json::Required);
    v("metadata", metadata, json::Required);
    v("sessionId", sessionId, json::Required);
  }
};

struct EventScreencastVisibilityChanged final : EventOf<EventScreencastVisibilityChanged> {
  static constexpr std::string_view kMethod = "Page.screencastVisibilityChanged";
  static constexpr std::string_view kName = "page::EventScreencastVisibilityChanged";
  bool visible = false;

  template <class V>
  void Fields(V& v) {
    v("visible", visible, json::Required);
  }
};

struct EventBackForwardCacheNotUsed final : EventOf<EventBackForwardCacheNotUsed> {
  static constexpr std::string_view kMethod = "Page.backForwardCacheNotUsed";
  static constexpr std::string_view kName = "page::EventBackForwardCacheNotUsed";
  std::string loaderId;
  FrameID frameId;
  // Both explanations stay undecoded JSON. The flat list is required, while the tree by frame may
  // be missing.
  json::RawMessage notRestoredExplanations;
  json::RawMessage notRestoredExplanationsTree;

  template <class V>
  void Fields(V& v) {
    v("loaderId", loaderId, json::Required);
    v("frameId", frameId, json::Required);
    v("notRestoredExplanations", notRestoredExplanations, json::Required);
    v("notRestoredExplanationsTree", notRestoredExplanationsTree);
  }
};

struct EventWindowOpen final : EventOf<EventWindowOpen> {
  static constexpr std::string_view kMethod = "Page.windowOpen";
  static constexpr std::string_view kName = "page::EventWindowOpen";
  std::string url;
  std::string windowName;
  // The features as separate texts, one for each item, rather than the single comma-separated text
  // that a script passes to window.open.
  std::vector<std::string> windowFeatures;
  bool userGesture = false;

  template <class V>
  void Fields(V& v) {
    v("url", url, json::Required);
    v("windowName", windowName, json::Required);
    v("windowFeatures", windowFeatures, json::Required);
    v("userGesture", userGesture, json::Required);
  }
};

}  // namespace pixtrand::cdp::page
