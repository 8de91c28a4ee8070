// Target domain: discovering, creating, attaching to and closing targets.
#pragma once

#include <string>
#include <string_view>

#include "cdp/json.h"
#include "cdp/proto/event.h"

namespace pixtrand::cdp::target {

using TargetID = std::string;
using SessionID = std::string;

// Sent whole in both the created and the changed event, so a receiver can replace what it knew
// about the target instead of merging single members.
struct TargetInfo {
  TargetID targetId;
  std::string type;
  std::string title;
  std::string url;
  bool attached = false;
  // Empty for a target that no other page opened, which is why the key is not Required.
  TargetID openerId;
  bool canAccessOpener = false;
  std::string openerFrameId;
  std::string browserContextId;
  std::string subtype;

  template <class V>
  void Fields(V& v) {
    v("targetId", targetId, json::Required);
    v("type", type, json::Required);
    v("title", title, json::Required);
    v("url", url, json::Required);
    v("attached", attached, json::Required);
    v("openerId", openerId);
    v("canAccessOpener", canAccessOpener, json::Required);
    v("openerFrameId", openerFrameId);
    v("browserContextId", browserContextId);
    v("subtype", subtype);
  }
};

// --- commands ---

struct AttachToTargetReturns {
  // Target::Execute passes this id along with each command it sends, which is how one connection
  // can serve several targets.
  SessionID sessionId;

  template <class V>
  void Fields(V& v) {
    v("sessionId", sessionId);
  }
};

struct AttachToTargetParams {
  static constexpr std::string_view kMethod = "Target.attachToTarget";
  static constexpr std::string_view kName = "target::AttachToTargetParams";
  using Returns = AttachToTargetReturns;
  TargetID targetId;
  // With true, the session's messages travel on the same connection, marked with a sessionId. With
  // false they would come wrapped as text inside other Target events.
  bool flatten = false;

  template <class V>
  void Fields(V& v) {
    v("targetId", targetId, json::Required);
    v("flatten", flatten);
  }
};

struct CloseTargetReturns {
  bool success = false;

  template <class V>
  void Fields(V& v) {
    v("success", success);
  }
};

// Target::Execute refuses this method by name, so it cannot go out that way; the error it returns
// points to cancelling the context instead.
struct CloseTargetParams {
  static constexpr std::string_view kMethod = "Target.closeTarget";
  static constexpr std::string_view kName = "target::CloseTargetParams";
  using Returns = CloseTargetReturns;
  TargetID targetId;

  template <class V>
  void Fields(V& v) {
    v("targetId", targetId, json::Required);
  }
};

struct CreateTargetReturns {
  // For a page, this is also the id of the top-level frame. Target's constructor builds on that
  // when it sets the current frame to the target id before a navigation has been seen.
  TargetID targetId;

  template <class V>
  void Fields(V& v) {
    v("targetId", targetId);
  }
};

struct CreateTargetParams {
  static constexpr std::string_view kMethod = "Target.createTarget";
  static constexpr std::string_view kName = "target::CreateTargetParams";
  using Returns = CreateTargetReturns;
  std::string url;
  int64_t left = 0;
  int64_t top = 0;
  int64_t width = 0;
  int64_t height = 0;
  // Empty means the browser's default context. Targets in separate contexts do not share cookies
  // or storage.
  std::string browserContextId;
  bool enableBeginFrameControl = false;
  bool newWindow = false;
  bool background = false;
  bool forTab = false;
  bool hidden = false;

  template <class V>
  void Fields(V& v) {
    v("url", url, json::Required);
    v("left", left);
    v("top", top);
    v("width", width);
    v("height", height);
    v("browserContextId", browserContextId);
    v("enableBeginFrameControl", enableBeginFrameControl);
    v("newWindow", newWindow);
    v("background", background);
    v("forTab", forTab);
    v("hidden", hidden);
  }
};

// Ends the session but leaves the target running, unlike Target.closeTarget. There is no Returns
// alias, as the reply has nothing to read.
struct DetachFromTargetParams {
  static constexpr std::string_view kMethod = "Target.detachFromTarget";
  static constexpr std::string_view kName = "target::DetachFromTargetParams";
  SessionID sessionId;

  template <class V>
  void Fields(V& v) {
    v("sessionId", sessionId);
  }
};

struct SetAutoAttachParams {
  static constexpr std::string_view kMethod = "Target.setAutoAttach";
  static constexpr std::string_view kName = "target::SetAutoAttachParams";
  bool autoAttach = false;
  // A new target then stands still until Runtime.runIfWaitingForDebugger is sent to it, which
  // gives time to enable domains before its first script runs. Whoever sets this has to send that
  // command, or the target stays paused.
  bool waitForDebuggerOnStart = false;
  bool flatten = false;

  template <class V>
  void Fields(V& v) {
    v("autoAttach", autoAttach, json::Required);
    v("waitForDebuggerOnStart", waitForDebuggerOnStart, json::Required);
    v("flatten", flatten);
  }
};

struct SetDiscoverTargetsParams {
  static constexpr std::string_view kMethod = "Target.setDiscoverTargets";
  static constexpr std::string_view kName = "target::SetDiscoverTargetsParams";
  bool discover = false;

  template <class V>
  void Fields(V& v) {
    // Required, as false is a request of its own: it stops the discovery events.
    v("discover", discover, json::Required);
  }
};

// --- events ---

struct EventTargetCreated final : EventOf<EventTargetCreated> {
  static constexpr std::string_view kMethod = "Target.targetCreated";
  static constexpr std::string_view kName = "target::EventTargetCreated";
  TargetInfo targetInfo;

  template <class V>
  void Fields(V& v) {
    v("targetInfo", targetInfo, json::Required);
  }
};

struct EventTargetInfoChanged final : EventOf<EventTargetInfoChanged> {
  static constexpr std::string_view kMethod = "Target.targetInfoChanged";
  static constexpr std::string_view kName = "target::EventTargetInfoChanged";
  TargetInfo targetInfo;

  template <class V>
  void Fields(V& v) {
    v("targetInfo", targetInfo, json::Required);
  }
};

struct EventTargetDestroyed final : EventOf<EventTargetDestroyed> {
  static constexpr std::string_view kMethod = "Target.targetDestroyed";
  static constexpr std::string_view kName = "target::EventTargetDestroyed";
  TargetID targetId;

  template <class V>
  void Fields(V& v) {
    v("targetId", targetId, json::Required);
  }
};

struct EventAttachedToTarget final : EventOf<EventAttachedToTarget> {
  static constexpr std::string_view kMethod = "Target.attachedToTarget";
  static constexpr std::string_view kName = "target::EventAttachedToTarget";
  SessionID sessionId;
  TargetInfo targetInfo;
  // True when the new target is paused by waitForDebuggerOnStart and still has to be released.
  bool waitingForDebugger = false;

  template <class V>
  void Fields(V& v) {
    v("sessionId", sessionId, json::Required);
    v("targetInfo", targetInfo, json::Required);
    v("waitingForDebugger", waitingForDebugger, json::Required);
  }
};

struct EventDetachedFromTarget final : EventOf<EventDetachedFromTarget> {
  static constexpr std::string_view kMethod = "Target.detachedFromTarget";
  static constexpr std::string_view kName = "target::EventDetachedFromTarget";
  SessionID sessionId;
  TargetID targetId;

  template <class V>
  void Fields(V& v) {
    v("sessionId", sessionId, json::Required);
    // Not Required, so sessionId is the member to match on. One target can have several sessions,
    // and this event ends a single one.
    v("targetId", targetId);
  }
};

}  // namespace pixtrand::cdp::target
