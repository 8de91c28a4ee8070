// Network domain: the network events the rendering service observes, and
// the commands that set headers and cookies.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cdp/json.h"
#include "cdp/proto/event.h"

namespace pixtrand::cdp::network {

using RequestID = std::string;
// Header name to value; the browser sends values of any JSON kind.
using Headers = boost::json::object;

// Shared by the Network events and fetch::EventRequestPaused, so a change here affects the
// decoding of both domains.
struct Request {
  std::string url;
  // The part from # on, including the #, which url leaves out: for page.html#top, url ends in
  // page.html and this is "#top".
  std::string urlFragment;
  std::string method;
  Headers headers;
  // Tells that a body exists; the body itself is not part of this record.
  bool hasPostData = false;
  std::string mixedContentType;
  std::string initialPriority;
  std::string referrerPolicy;
  bool isLinkPreload = false;
  bool isSameSite = false;

  template <class V>
  void Fields(V& v) {
    v("url", url, json::Required);
    v("urlFragment", urlFragment);
    v("method", method, json::Required);
    v("headers", headers, json::Required);
    v("hasPostData", hasPostData);
    v("mixedContentType", mixedContentType);
    v("initialPriority", initialPriority, json::Required);
    v("referrerPolicy", referrerPolicy, json::Required);
    v("isLinkPreload", isLinkPreload);
    v("isSameSite", isSameSite);
  }
};

// Describes the response's status line, headers and origin, not its body. It appears in
// EventResponseReceived and, for the answer that caused a redirect, in EventRequestWillBeSent.
struct Response {
  std::string url;
  int64_t status = 0;
  std::string statusText;
  Headers headers;
  std::string mimeType;
  std::string charset;
  std::string remoteIPAddress;
  int64_t remotePort = 0;
  bool fromDiskCache = false;
  bool fromServiceWorker = false;
  bool fromPrefetchCache = false;
  // Bytes received for the request so far, so at this point it may be less than the final size
  // given by EventLoadingFinished.
  double encodedDataLength = 0;
  std::string protocol;
  std::string securityState;

  template <class V>
  void Fields(V& v) {
    v("url", url, json::Required);
    v("status", status, json::Required);
    v("statusText", statusText, json::Required);
    v("headers", headers, json::Required);
    v("mimeType", mimeType, json::Required);
    v("charset", charset);
    v("remoteIPAddress", remoteIPAddress);
    v("remotePort", remotePort);
    v("fromDiskCache", fromDiskCache);
    v("fromServiceWorker", fromServiceWorker);
    v("fromPrefetchCache", fromPrefetchCache);
    v("encodedDataLength", encodedDataLength, json::Required);
    v("protocol", protocol);
    v("securityState", securityState, json::Required);
  }
};

// --- commands ---

struct EnableParams {
  static constexpr std::string_view kMethod = "Network.enable";
  static constexpr std::string_view kName = "network::EnableParams";
  int64_t maxTotalBufferSize = 0;
  int64_t maxResourceBufferSize = 0;
  int64_t maxPostDataSize = 0;
  bool reportDirectSocketTraffic = false;

  template <class V>
  void Fields(V& v) {
    v("maxTotalBufferSize", maxTotalBufferSize);
    v("maxResourceBufferSize", maxResourceBufferSize);
    v("maxPostDataSize", maxPostDataSize);
    v("reportDirectSocketTraffic", reportDirectSocketTraffic);
  }
};

// Sets headers to be added to the page's later requests. A new call replaces the earlier set and
// does not add to it, so pass the complete set each time.
struct SetExtraHTTPHeadersParams {
  static constexpr std::string_view kMethod = "Network.setExtraHTTPHeaders";
  static constexpr std::string_view kName = "network::SetExtraHTTPHeadersParams";
  Headers headers;

  template <class V>
  void Fields(V& v) {
    v("headers", headers, json::Required);
  }
};

// A reply can arrive without a protocol error and still report false, so a caller that depends on
// the cookie needs to look at success too.
struct SetCookieReturns {
  bool success = false;

  template <class V>
  void Fields(V& v) {
    v("success", success);
  }
};

struct SetCookieParams {
  static constexpr std::string_view kMethod = "Network.setCookie";
  static constexpr std::string_view kName = "network::SetCookieParams";
  using Returns = SetCookieReturns;
  std::string name;
  std::string value;
  // Supplies the cookie's default domain and path when those are not given; the browser needs
  // either this or domain to know where the cookie belongs.
  std::string url;
  std::string domain;
  std::string path;
  bool secure = false;
  bool httpOnly = false;
  std::string sameSite;
  // Optional because 0 is a real moment, the start of 1970, and would describe a cookie that has
  // already expired.
  std::optional<double> expires;  // seconds since the epoch; absent: a session cookie
  std::string priority;

  template <class V>
  void Fields(V& v) {
    v("name", name, json::Required);
    v("value", value, json::Required);
    v("url", url);
    v("domain", domain);
    v("path", path);
    v("secure", secure);
    v("httpOnly", httpOnly);
    v("sameSite", sameSite);
    v("expires", expires);
    v("priority", priority);
  }
};

// --- events ---

struct EventRequestWillBeSent final : EventOf<EventRequestWillBeSent> {
  static constexpr std::string_view kMethod = "Network.requestWillBeSent";
  static constexpr std::string_view kName = "network::EventRequestWillBeSent";
  // Stays the same across redirects and links this event to the later response, finished and
  // failed events. A map keyed by it must therefore expect this event more than once per id.
  RequestID requestId;
  std::string loaderId;
  std::string documentURL;
  Request request;
  double timestamp = 0;  // monotonic seconds
  // Paired with timestamp, it converts the monotonic times of later events. With timestamp 100.5
  // and wallTime 1700000000.5 the offset is 1699999900, so an event at 102.5 happened at
  // 1700000002.5.
  double wallTime = 0;   // seconds since the epoch
  // Kept as raw JSON, so a consumer that needs its contents has to decode it.
  json::RawMessage initiator;
  bool redirectHasExtraInfo = false;
  // Present when this request follows a redirect; it is then the response to the previous hop, and
  // no separate EventResponseReceived is sent for that hop.
  std::optional<Response> redirectResponse;
  std::string type;
  std::string frameId;
  bool hasUserGesture = false;

  template <class V>
  void Fields(V& v) {
    v("requestId", requestId, json::Required);
    v("loaderId", loaderId, json::Required);
    v("documentURL", documentURL, json::Required);
    v("request", request, json::Required);
    v("timestamp", timestamp, json::Required);
    v("wallTime", wallTime, json::Required);
    v("initiator", initiator, json::Required);
    v("redirectHasExtraInfo", redirectHasExtraInfo, json::Required);
    v("redirectResponse", redirectResponse);
    v("type", type);
    v("frameId", frameId);
    v("hasUserGesture", hasUserGesture);
  }
};

// Sent once the headers are in, when the body may still be loading; wait for EventLoadingFinished
// before treating the content as complete.
struct EventResponseReceived final : EventOf<EventResponseReceived> {
  static constexpr std::string_view kMethod = "Network.responseReceived";
  static constexpr std::string_view kName = "network::EventResponseReceived";
  RequestID requestId;
  std::string loaderId;
  // Monotonic seconds on the same clock as EventRequestWillBeSent::timestamp, so subtracting the
  // two gives the time to the response.
  double timestamp = 0;
  std::string type;
  Response response;
  bool hasExtraInfo = false;
  std::string frameId;

  template <class V>
  void Fields(V& v) {
    v("requestId", requestId, json::Required);
    v("loaderId", loaderId, json::Required);
    v("timestamp", timestamp, json::Required);
    v("type", type, json::Required);
    v("response", response, json::Required);
    v("hasExtraInfo", hasExtraInfo, json::Required);
    v("frameId", frameId);
  }
};

// The successful end of a request; a request that breaks off ends with EventLoadingFailed instead.
// Code that counts open requests has to handle both, or the count would not return to zero.
struct EventLoadingFinished final : EventOf<EventLoadingFinished> {
  static constexpr std::string_view kMethod = "Network.loadingFinished";
  static constexpr std::string_view kName = "network::EventLoadingFinished";
  RequestID requestId;
  double timestamp = 0;
  // The total number of bytes received for the request, as encoded on the network and not after
  // decompression.
  double encodedDataLength = 0;

  template <class V>
  void Fields(V& v) {
    v("requestId", requestId, json::Required);
    v("timestamp", timestamp, json::Required);
    v("encodedDataLength", encodedDataLength, json::Required);
  }
};

struct EventLoadingFailed final : EventOf<EventLoadingFailed> {
  static constexpr std::string_view kMethod = "Network.loadingFailed";
  static constexpr std::string_view kName = "network::EventLoadingFailed";
  RequestID requestId;
  double timestamp = 0;
  std::string type;
  std::string errorText;
  // Separates a load that was cancelled, for instance by a navigation, from one that failed on the
  // network; errorText is filled in either case.
  bool canceled = false;
  std::string blockedReason;
  // Given when the failure has a CORS cause, and left undecoded like
  // EventRequestWillBeSent::initiator.
  json::RawMessage corsErrorStatus;

  template <class V>
  void Fields(V& v) {
    v("requestId", requestId, json::Required);
    v("timestamp", timestamp, json::Required);
    v("type", type, json::Required);
    v("errorText", errorText, json::Required);
    v("canceled", canceled);
    v("blockedReason", blockedReason);
    v("corsErrorStatus", corsErrorStatus);
  }
};

}  // namespace pixtrand::cdp::network
