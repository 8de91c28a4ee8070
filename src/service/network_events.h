// The render's view of the page's network activity, from the DevTools events
// of its page target:
//   - every request paused by the render's request interception is
//     continued (through the render's ContinuationPool), with the render's
//     trace context added to its headers while the render's span records
//     ("traceparent", and "tracestate" when there is one), so the page's
//     requests join the render's trace; with tracing off the headers are
//     left as they are; a request that cannot be continued is failed
//     ("Fetch.failRequest"), and when that cannot be done either the render
//     fails with the continuation's error: no request is left paused;
//   - every request gets a span "Browser HTTP request", child of the
//     render's span, from "Network.requestWillBeSent" to its response, and
//     each continuation a span "fetch.ContinueRequest";
//   - the size of every finished response with a known MIME type is
//     observed in browser_request_size.
//
// handleNetworkEvents registers the listener on the render's page; the
// listener lives as long as ctx, the render's scope, which also carries the
// render's span. The returned object owns the continuations (sent to the
// page) and must be stopped (or destroyed) before the render ends.
// The listener runs on the driver's task, never waits for the browser, and
// holds one of its two table locks at a time; an exception escaping it or a
// continuation is logged at ERROR and fails the render (render_fault.h).
// Tables: request id to open span, request id to MIME type; entries of
// requests that never complete stay until the render ends and go with it,
// their spans never ended (so never exported). Thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "cdp/executor.h"
#include "cdp/proto/network.h"
#include "metrics/catalogue.h"
#include "service/render_page.h"
#include "traces/propagation.h"

namespace pixtrand::service {

// The trace-context view of one paused request's header map: Get finds a
// key exactly (a non-text value in its JSON form), Set stores a text value
// under a key, Keys lists the keys.
class NetworkHeadersCarrier final : public traces::TextMapCarrier {
 public:
  explicit NetworkHeadersCarrier(cdp::network::Headers& headers) : headers_(headers) {}
  std::optional<std::string> Get(std::string_view key) const override;
  void Set(std::string_view key, std::string_view value) override;
  std::vector<std::string> Keys() const override;

 private:
  cdp::network::Headers& headers_;
};

// A header value as the browser expects it back: a text as it is, any other
// JSON value in its JSON form.
std::string headerText(const boost::json::value& v);

class NetworkEvents {
 public:
  struct State;
  explicit NetworkEvents(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~NetworkEvents();
  NetworkEvents(const NetworkEvents&) = delete;
  NetworkEvents& operator=(const NetworkEvents&) = delete;

  // Ends the continuations and joins their threads.
  void Stop();

 private:
  std::shared_ptr<State> state_;
};

// See above. ctx's span is the render's span; page.fault (if any) is told of
// failures.
std::unique_ptr<NetworkEvents> handleNetworkEvents(
    const base::Context& ctx, const RenderPage& page,
    std::shared_ptr<metrics::ProgramMetrics> metrics = metrics::ProgramShared());

}  // namespace pixtrand::service
