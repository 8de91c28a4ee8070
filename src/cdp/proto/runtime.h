// Runtime domain: script evaluation and execution contexts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cdp/json.h"
#include "cdp/proto/event.h"

namespace pixtrand::cdp::runtime {

using ExecutionContextID = int64_t;

// A script value as the browser describes it. `value` holds the value's
// JSON text when it was returned by value.
struct RemoteObject {
  std::string type;
  std::string subtype;
  std::string className;
  json::RawMessage value;
  // NaN, Infinity, -0 and bigints have no JSON form, so for them the browser puts text such as NaN
  // or 12n here and leaves value out. A reader of value has to allow for that case.
  std::string unserializableValue;
  std::string description;
  // Present for an object that stays in the browser instead of being returned by value. The
  // browser holds on to it until it is released or its context goes away.
  std::string objectId;

  template <class V>
  void Fields(V& v) {
    v("type", type, json::Required);
    v("subtype", subtype);
    v("className", className);
    v("value", value);
    v("unserializableValue", unserializableValue);
    v("description", description);
    v("objectId", objectId);
  }
};

struct ExceptionDetails {
  int64_t exceptionId = 0;
  std::string text;
  // Zero-based, as is columnNumber: an error on the first line of the script has 0 here, so add 1
  // before showing it to a person.
  int64_t lineNumber = 0;
  int64_t columnNumber = 0;
  std::string scriptId;
  std::string url;
  json::RawMessage stackTrace;
  // Null when the details come without a thrown value, so check it before use; text is Required
  // and does not depend on it.
  std::shared_ptr<RemoteObject> exception;
  ExecutionContextID executionContextId = 0;

  template <class V>
  void Fields(V& v) {
    v("exceptionId", exceptionId, json::Required);
    v("text", text, json::Required);
    v("lineNumber", lineNumber, json::Required);
    v("columnNumber", columnNumber, json::Required);
    v("scriptId", scriptId);
    v("url", url);
    v("stackTrace", stackTrace);
    v("exception", exception);
    v("executionContextId", executionContextId);
  }
};

struct ExecutionContextDescription {
  // Target::runtimeEvent stores it under the frameId found in auxData. Target::ensureFrame takes
  // 0, the value this member starts with, to mean that there is no context.
  ExecutionContextID id = 0;
  std::string origin;
  std::string name;
  std::string uniqueId;
  json::RawMessage auxData;  // free shape; the driver reads its frameId

  template <class V>
  void Fields(V& v) {
    v("id", id, json::Required);
    v("origin", origin, json::Required);
    v("name", name, json::Required);
    v("uniqueId", uniqueId, json::Required);
    v("auxData", auxData);
  }
};

// --- commands ---

struct EnableParams {
  static constexpr std::string_view kMethod = "Runtime.enable";
  static constexpr std::string_view kName = "runtime::EnableParams";

  template <class V>
  void Fields(V&) {}
};

struct EvaluateReturns {
  RemoteObject result;
  // A script that throws still gets a normal reply, so the command itself succeeds and the failure
  // shows here. Code that reads result has to look at this first.
  std::optional<ExceptionDetails> exceptionDetails;

  template <class V>
  void Fields(V& v) {
    v("result", result);
    v("exceptionDetails", exceptionDetails);
  }
};

struct EvaluateParams {
  static constexpr std::string_view kMethod = "Runtime.evaluate";
  static constexpr std::string_view kName = "runtime::EvaluateParams";
  using Returns = EvaluateReturns;
  std::string expression;
  std::string objectGroup;
  bool includeCommandLineAPI = false;
  bool silent = false;
  // Unset means the page's main context, which no number could express. It is an alternative to
  // uniqueContextId, and a request names at most one of the two.
  std::optional<ExecutionContextID> contextId;
  bool returnByValue = false;
  bool generatePreview = false;
  bool userGesture = false;
  // Matters for an async expression: without it the reply describes the promise itself, and with
  // it the browser answers after the promise has settled.
  bool awaitPromise = false;
  bool throwOnSideEffect = false;
  std::optional<double> timeout;
  bool disableBreaks = false;
  bool replMode = false;
  bool allowUnsafeEvalBlockedByCSP = false;
  std::string uniqueContextId;

  template <class V>
  void Fields(V& v) {
    v("expression", expression, json::Required);
    v("objectGroup", objectGroup);
    v("includeCommandLineAPI", includeCommandLineAPI);
    v("silent", silent);
    v("contextId", contextId);
    v("returnByValue", returnByValue);
    v("generatePreview", generatePreview);
    v("userGesture", userGesture);
    v("awaitPromise", awaitPromise);
    v("throwOnSideEffect", throwOnSideEffect);
    v("timeout", timeout);
    v("disableBreaks", disableBreaks);
    v("replMode", replMode);
    v("allowUnsafeEvalBlockedByCSP", allowUnsafeEvalBlockedByCSP);
    v("uniqueContextId", uniqueContextId);
  }
};

// --- events ---

struct EventExecutionContextCreated final : EventOf<EventExecutionContextCreated> {
  static constexpr std::string_view kMethod = "Runtime.executionContextCreated";
  static constexpr std::string_view kName = "runtime::EventExecutionContextCreated";
  ExecutionContextDescription context;

  template <class V>
  void Fields(V& v) {
    v("context", context, json::Required);
  }
};

struct EventExecutionContextDestroyed final : EventOf<EventExecutionContextDestroyed> {
  static constexpr std::string_view kMethod = "Runtime.executionContextDestroyed";
  static constexpr std::string_view kName = "runtime::EventExecutionContextDestroyed";
  ExecutionContextID executionContextId = 0;
  std::string executionContextUniqueId;

  template <class V>
  void Fields(V& v) {
    v("executionContextId", executionContextId, json::Required);
    v("executionContextUniqueId", executionContextUniqueId);
  }
};

// Names no ids: Target::runtimeEvent drops all the contexts it knew, and a frame has none until a
// new Runtime.executionContextCreated arrives for it.
struct EventExecutionContextsCleared final : EventOf<EventExecutionContextsCleared> {
  static constexpr std::string_view kMethod = "Runtime.executionContextsCleared";
  static constexpr std::string_view kName = "runtime::EventExecutionContextsCleared";

  template <class V>
  void Fields(V&) {}
};

}  // namespace pixtrand::cdp::runtime
