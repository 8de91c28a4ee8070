#include "api/middleware/tracing.h"

#include <boost/url/parse.hpp>
#include <charconv>
#include <utility>

#include "api/http/status.h"
#include "api/middleware/request_metrics.h"
#include "api/middleware/request_scope.h"
#include "api/middleware/status_writers.h"
#include "base/text.h"
#include "traces/context.h"
#include "traces/global.h"

namespace pixtrand::api::middleware {
namespace {

namespace http = boost::beast::http;

struct hostPort {
  std::string host;
  std::optional<int> port;
};

// A port's digits into port; false for a number past 65535, which is no
// port at all (the URL parser keeps only its low 16 bits: 99999 would
// become 34463).
bool parsePort(std::string_view digits, int& port) {
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return ec == std::errc() && end == digits.data() + digits.size() && port >= 0 && port <= 65535;
}

// "host", "host:port", "[v6]:port" into host and port.
std::optional<hostPort> splitHostPort(std::string_view authority) {
  if (authority.empty()) return std::nullopt;
  // The usual Host of every request, a name or IPv4 address with or without
  // a port, is split here: the URL parser costs more than all the other
  // attributes of the server span together, so it only sees other shapes.
  const size_t colon = authority.find(':');
  const std::string_view name = authority.substr(0, colon);
  if (!name.empty() &&
      name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") ==
          std::string_view::npos) {
    const std::string_view digits = colon == std::string_view::npos ? "" : authority.substr(colon + 1);
    if (digits.find_first_not_of("0123456789") == std::string_view::npos) {
      if (digits.empty()) return hostPort{std::string(name), std::nullopt};
      int port = 0;
      if (!parsePort(digits, port)) return std::nullopt;
      return hostPort{std::string(name), port};
    }
  }
  auto parsed = boost::urls::parse_authority(authority);
  if (!parsed || parsed->has_userinfo()) return std::nullopt;
  hostPort out;
  out.host = parsed->host_address();
  if (out.host.empty()) return std::nullopt;
  if (parsed->has_port() && !parsed->port().empty()) {
    int port = 0;
    if (!parsePort(parsed->port(), port)) return std::nullopt;
    out.port = port;
  }
  return out;
}

// The connection's own "ip:port" or "[v6]:port", as the server formats it:
// split at the last colon without the URL parser (this runs for every
// traced request). Anything of another shape goes to splitHostPort.
std::optional<hostPort> splitEndpoint(std::string_view endpoint) {
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return splitHostPort(endpoint);
  std::string_view host = endpoint.substr(0, colon);
  const std::string_view digits = endpoint.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.empty() || host.find_first_of(":[]") != std::string_view::npos) {
    return splitHostPort(endpoint);
  }
  int port = 0;
  if (digits.empty() || !parsePort(digits, port)) return splitHostPort(endpoint);
  return hostPort{std::string(host), port};
}

// The status the client gets: unlike the logger's record, a reply that is
// dropped and written anew (Recovery) is recorded anew.
class sentStatusRecorder final : public StatusRecorder {
 public:
  using StatusRecorder::StatusRecorder;
  bool Reset() override {
    if (!StatusRecorder::Reset()) return false;
    forget();
    return true;
  }
};

}  // namespace

std::optional<std::string> HeaderCarrier::Get(std::string_view key) const {
  auto it = header_.find(key);
  if (it == header_.end()) return std::nullopt;
  return std::string(it->value());
}

void HeaderCarrier::Set(std::string_view key, std::string_view value) { header_.set(key, value); }

std::vector<std::string> HeaderCarrier::Keys() const {
  std::vector<std::string> keys;
  for (const auto& field : header_) {
    std::string name = base::ToLower(field.name_string());
    if (keys.empty() || keys.back() != name) keys.push_back(std::move(name));
  }
  return keys;
}

traces::Attributes ServerSpanAttributes(const Request& r) {
  traces::Attributes attrs;
  attrs.reserve(12);  // the most there can be, with the status code added at the end
  const std::string_view method = r.Method();
  // Methods other than the standard ones are recorded as "_OTHER", with the
  // original beside it, as the conventions ask.
  if (MethodLabel(method) == method) {
    attrs.emplace_back("http.request.method", method);
  } else {
    attrs.emplace_back("http.request.method", "_OTHER");
    attrs.emplace_back("http.request.method_original", method);
  }
  const bool tls = r.TLS();
  attrs.emplace_back("url.scheme", tls ? "https" : "http");
  attrs.emplace_back("url.path", r.Path());
  if (auto server = splitHostPort(r.Host()); server) {
    attrs.emplace_back("server.address", server->host);
    attrs.emplace_back("server.port", server->port.value_or(tls ? 443 : 80));
  } else if (auto local = splitEndpoint(r.LocalAddr()); local) {
    attrs.emplace_back("server.address", local->host);
    if (local->port) attrs.emplace_back("server.port", *local->port);
  }
  std::string peer;
  if (auto remote = splitEndpoint(r.RemoteAddr()); remote) {
    peer = remote->host;
    attrs.emplace_back("network.peer.address", remote->host);
    if (remote->port) attrs.emplace_back("network.peer.port", *remote->port);
  }
  // The client as the nearest proxy names it, else the peer.
  std::string client = peer;
  if (auto xff = r.Header().find("X-Forwarded-For"); xff != r.Header().end()) {
    std::string_view first = xff->value();
    first = first.substr(0, first.find(','));
    const std::string trimmed(base::TrimSpace(first));
    if (!trimmed.empty()) client = trimmed;
  }
  if (!client.empty()) attrs.emplace_back("client.address", client);
  if (auto ua = r.Header().find(http::field::user_agent); ua != r.Header().end()) {
    attrs.emplace_back("user_agent.original", std::string_view(ua->value()));
  }
  attrs.emplace_back("network.protocol.version", r.Version() == 10 ? "1.0" : "1.1");
  return attrs;
}

Handler propagatingTrace(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    const HeaderCarrier carrier(r.Header());
    RequestScope scope(r, traces::GetTextMapPropagator()->Extract(r.Context(), carrier));
    next(w, r);
  };
}

Handler serverSpan(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    const auto provider = traces::GetTracerProvider();
    if (!provider) {
      // Tracing is off: every span would be a no-op.
      next(w, r);
      return;
    }
    traces::StartOptions opts;
    opts.kind = traces::SpanKind::kServer;
    opts.attributes = ServerSpanAttributes(r);
    auto started = provider->GetTracer(kHTTPServerTracerName)
                       ->Start(r.Context(), std::string(kServerSpanName), std::move(opts));
    traces::Span& span = *started.span;
    const bool recording = span.IsRecording();
    RequestScope scope(r, std::move(started.ctx));
    sentStatusRecorder recorder(w);
    next(recorder, r);
    if (!recording) return;
    // A handler that wrote nothing is answered with 200 by the server.
    const int status = recorder.Status() == 0 ? kStatusOK : recorder.Status();
    span.SetAttribute({"http.response.status_code", status});
    if (status >= kStatusInternalServerError) span.SetStatus(traces::StatusCode::kError);
  };
}

Handler returningTrace(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    HeaderCarrier carrier(w.Header());
    traces::GetTextMapPropagator()->Inject(r.Context(), carrier);
    next(w, r);
  };
}

Handler Tracing(Handler next) { return propagatingTrace(serverSpan(returningTrace(std::move(next)))); }

Handler TracingFor(std::string_view span_name, Handler next) {
  return [name = std::string(span_name), next = std::move(next)](ResponseWriter& w, Request& r) {
    SpanScope span(r, name);
    next(w, r);
  };
}

}  // namespace pixtrand::api::middleware
