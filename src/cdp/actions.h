// Page actions: Navigate, Evaluate, Query/WaitReady and EmulateViewport.
// Each sends its commands to the executor of the scope it runs in, which
// Run sets to the page's Target:
//
//   int64_t n = 0;
//   auto st = cdp::Run(ctx, cdp::Navigate(url), cdp::WaitReady("body", cdp::ByQuery),
//                      cdp::Evaluate("document.images.length", &n));
//
// Actions run on the caller's task. Navigate's listener runs on the
// browser's reader task and shares its state with the action under a lock.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "cdp/context.h"
#include "cdp/json.h"
#include "cdp/proto/dom.h"
#include "cdp/proto/emulation.h"
#include "cdp/proto/page.h"
#include "cdp/proto/runtime.h"

namespace pixtrand::cdp {

// --- timing ---

// Waits d; fails with ctx's error when ctx ends first.
base::Status sleepContext(const base::Context& ctx, base::Duration d);

// What an attempt of retryWithSleep says: stop (with err, none for
// success) or try again after the pause.
struct Attempt {
  bool stop = false;
  base::Error err;
};
base::Status retryWithSleep(const base::Context& ctx, base::Duration pause,
                            const std::function<Attempt()>& attempt);

// --- Navigate ---

class NavigateAction {
 public:
  explicit NavigateAction(std::string url) : url_(std::move(url)) {}
  // Sends "Page.navigate" and waits until the new document has loaded (or
  // a same-document navigation happened).
  [[nodiscard]] base::Status Do(const base::Context& ctx) const;

 private:
  std::string url_;
};

NavigateAction Navigate(std::string url);

// Runs nav and waits for the load it starts (see NavigateAction::Do).
base::Status responseAction(const base::Context& ctx, const Action& nav);

// --- Evaluate ---

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V>
struct IsMap<std::map<K, V>> : std::true_type {};

// Slots that can be left empty for undefined and null.
template <class T>
inline constexpr bool kNullable = IsOptional<T>::value || IsSharedPtr<T>::value || IsVector<T>::value ||
                                  IsMap<T>::value || std::is_same_v<T, boost::json::value>;

}  // namespace detail

// Takes a remote object into slot (see Evaluate).
template <class T>
base::Status parseRemoteObject(const runtime::RemoteObject& obj, T* slot) {
  if constexpr (std::is_same_v<T, json::RawMessage>) {
    *slot = obj.value;
    return base::Ok();
  } else if constexpr (std::is_same_v<T, runtime::RemoteObject>) {
    *slot = obj;
    return base::Ok();
  } else {
    // A null returned by value arrives as the JSON text null: no value.
    if (!obj.value.empty() && obj.value.text() != "null") return json::UnmarshalGeneral(obj.value, *slot);
    if constexpr (detail::kNullable<T>) {
      *slot = T{};
      return base::Ok();
    } else {
      return std::unexpected(obj.type == "undefined" ? ErrUndefinedValue : ErrNullValue);
    }
  }
}

class EvaluateAction {
 public:
  using Parse = std::function<base::Status(const runtime::RemoteObject&)>;
  EvaluateAction(std::string expression, Parse parse, bool byValue)
      : expression_(std::move(expression)), parse_(std::move(parse)), byValue_(byValue) {}
  // Sends "Runtime.evaluate" and takes the result into the slot. A thrown
  // exception gives "exception %q (%d:%d)" (and ": <description>").
  [[nodiscard]] base::Status Do(const base::Context& ctx) const;

 private:
  std::string expression_;
  Parse parse_;
  bool byValue_;
};

// Evaluates expression and discards its result.
EvaluateAction Evaluate(std::string expression);
// Evaluates expression into *slot: a json::RawMessage takes the raw value,
// a runtime::RemoteObject the remote object itself (returned by reference),
// any other type the decoded value. Undefined and null leave a nullable
// slot (optional, shared_ptr, vector, map, boost::json::value) empty and
// fail for the others. slot must outlive the action's run.
template <class T>
EvaluateAction Evaluate(std::string expression, T* slot) {
  return EvaluateAction(
      std::move(expression),
      [slot](const runtime::RemoteObject& obj) { return parseRemoteObject(obj, slot); },
      !std::is_same_v<T, runtime::RemoteObject>);
}

// --- Query ---

// What a query looks for and how it waits, filled by the query options.
struct QuerySettings {
  using ByFunc =
      std::function<base::Result<std::vector<dom::NodeID>>(const base::Context&, const dom::Node&)>;
  using WaitFunc = std::function<base::Result<std::optional<std::vector<std::shared_ptr<dom::Node>>>>(
      const base::Context&, const page::Frame&, runtime::ExecutionContextID,
      const std::vector<dom::NodeID>&)>;

  std::string sel{};
  base::Duration retryInterval = std::chrono::milliseconds(5);
  size_t exp = 1;
  ByFunc by{};
  WaitFunc wait{};
};
using QueryOption = std::function<void(QuerySettings&)>;

class QueryAction {
 public:
  explicit QueryAction(QuerySettings settings) : s_(std::move(settings)) {}
  // Waits until the selector matches at least exp nodes that are in the
  // page's DOM mirror; retries until ctx ends.
  [[nodiscard]] base::Status Do(const base::Context& ctx) const;

 private:
  QuerySettings s_;
};

// The CSS-selector finder ("DOM.querySelector" from the document).
extern const QueryOption ByQuery;
// The search finder ("DOM.performSearch" over the document).
extern const QueryOption BySearch;
// Readiness: every matched node is in the DOM mirror.
extern const QueryOption NodeReady;

QueryAction QueryText(std::string sel, const std::vector<QueryOption>& opts);
template <class S, class... O>
QueryAction Query(const S& sel, O... opts) {
  if constexpr (std::is_convertible_v<const S&, std::string>) {
    return QueryText(std::string(sel), {QueryOption(std::move(opts))...});
  } else {
    std::ostringstream text;
    text << sel;
    return QueryText(text.str(), {QueryOption(std::move(opts))...});
  }
}
template <class S, class... O>
QueryAction WaitReady(const S& sel, O... opts) {
  return Query(sel, std::move(opts)...);
}

// --- EmulateViewport ---

using EmulateViewportOption = std::function<void(emulation::SetDeviceMetricsOverrideParams&,
                                                 emulation::SetTouchEmulationEnabledParams&)>;
extern const EmulateViewportOption EmulateLandscape;
extern const EmulateViewportOption EmulatePortrait;

class EmulateAction {
 public:
  EmulateAction(emulation::SetDeviceMetricsOverrideParams metrics,
                emulation::SetTouchEmulationEnabledParams touch)
      : metrics_(std::move(metrics)), touch_(touch) {}
  // Sends the two commands in order; stops at the first failure.
  [[nodiscard]] base::Status Do(const base::Context& ctx) const;

  const emulation::SetDeviceMetricsOverrideParams& Metrics() const { return metrics_; }
  const emulation::SetTouchEmulationEnabledParams& Touch() const { return touch_; }

 private:
  emulation::SetDeviceMetricsOverrideParams metrics_;
  emulation::SetTouchEmulationEnabledParams touch_;
};

EmulateAction EmulateViewport(int64_t width, int64_t height,
                              const std::vector<EmulateViewportOption>& opts = {});
template <class... O>
requires(sizeof...(O) > 0) EmulateAction EmulateViewport(int64_t width, int64_t height, O... opts) {
  return EmulateViewport(width, height, std::vector<EmulateViewportOption>{std::move(opts)...});
}

}  // namespace pixtrand::cdp
