// Fetch domain: request interception.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cdp/json.h"
#include "cdp/proto/event.h"
#include "cdp/proto/network.h"

namespace pixtrand::cdp::fetch {

using RequestID = std::string;

// Headers are a list of these entries rather than a map, so that their order and repeated names
// (two Set-Cookie lines, for example) are kept. Value is required even when it is empty.
struct HeaderEntry {
  std::string name;
  std::string value;

  template <class V>
  void Fields(V& v) {
    v("name", name, json::Required);
    v("value", value, json::Required);
  }
};

struct RequestPattern {
  std::string urlPattern;
  std::string resourceType;
  std::string requestStage;

  template <class V>
  void Fields(V& v) {
    v("urlPattern", urlPattern);
    v("resourceType", resourceType);
    v("requestStage", requestStage);
  }
};

// --- commands ---

struct EnableParams {
  static constexpr std::string_view kMethod = "Fetch.enable";
  static constexpr std::string_view kName = "fetch::EnableParams";
  // Narrows what is paused: in the protocol a request needs to match one pattern, and a command
  // without patterns pauses every request. Each paused request then waits for an answer.
  std::vector<RequestPattern> patterns;
  bool handleAuthRequests = false;

  template <class V>
  void Fields(V& v) {
    v("patterns", patterns);
    v("handleAuthRequests", handleAuthRequests);
  }
};

// Resumes a paused request. The members after requestId are overrides; with just requestId set,
// the request goes on as the page made it.
struct ContinueRequestParams {
  static constexpr std::string_view kMethod = "Fetch.continueRequest";
  static constexpr std::string_view kName = "fetch::ContinueRequestParams";
  RequestID requestId;
  std::string url;
  std::string method;
  // The protocol carries the body as base64 text, so bytes that are not valid UTF-8 survive the
  // JSON envelope.
  json::Base64 postData;
  std::vector<HeaderEntry> headers;
  bool interceptResponse = false;

  template <class V>
  void Fields(V& v) {
    v("requestId", requestId, json::Required);
    v("url", url);
    v("method", method);
    v("postData", postData);
    v("headers", headers);
    v("interceptResponse", interceptResponse);
  }
};

// Fails a paused request with a network error reason ("Failed",
// "Aborted", ...), so that it ends instead of staying paused.
struct FailRequestParams {
  static constexpr std::string_view kMethod = "Fetch.failRequest";
  static constexpr std::string_view kName = "fetch::FailRequestParams";
  RequestID requestId;
  std::string errorReason;

  template <class V>
  void Fields(V& v) {
    v("requestId", requestId, json::Required);
    v("errorReason", errorReason, json::Required);
  }
};

// --- events ---

struct EventRequestPaused final : EventOf<EventRequestPaused> {
  static constexpr std::string_view kMethod = "Fetch.requestPaused";
  static constexpr std::string_view kName = "fetch::EventRequestPaused";
  // The id to send back in ContinueRequestParams or FailRequestParams. The networkId below belongs
  // to the Network domain's events and does not name the paused request.
  RequestID requestId;
  network::Request request;
  std::string frameId;
  std::string resourceType;
  // A request paused at the response stage has this reason or a status code; with neither, it is
  // paused before being sent. The status is optional so that absence is not mistaken for a code of
  // 0.
  std::string responseErrorReason;
  std::optional<int64_t> responseStatusCode;
  std::string responseStatusText;
  std::vector<HeaderEntry> responseHeaders;
  std::string networkId;
  std::string redirectedRequestId;

  template <class V>
  void Fields(V& v) {
    v("requestId", requestId, json::Required);
    v("request", request, json::Required);
    v("frameId", frameId, json::Required);
    v("resourceType", resourceType, json::Required);
    v("responseErrorReason", responseErrorReason);
    v("responseStatusCode", responseStatusCode);
    v("responseStatusText", responseStatusText);
    v("responseHeaders", responseHeaders);
    v("networkId", networkId);
    v("redirectedRequestId", redirectedRequestId);
  }
};

}  // namespace pixtrand::cdp::fetch
