// parseBindMount and adoptTrace: the values of `run`'s options.
#include <string>

#include "cmd/sandbox/sandbox_cmd.h"
#include "traces/context.h"
#include "traces/span_context.h"

namespace pixtrand::cmd::sandbox {

using base::Fail;

namespace {

// Whether one of path's components is "..": such a path could lead out of
// the sandbox's new root.
bool climbs(std::string_view path) {
  // Compares whole components, so "/a/../b" is caught while "/a/..b" passes.
  while (!path.empty()) {
    const size_t slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    // The last component has been compared by now; without this break the loop would go on with no
    // slash to cut at.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

}  // namespace

// Splits at the first two colons, then checks host, container and option in turn, so the first bad
// part is the one reported. "/data:/srv:rw" gives host "/data", container "/srv" and a true last
// field; "/data:/srv" gives false there.
base::Result<pixtrand::sandbox::BindMount> parseBindMount(std::string_view text) {
  const size_t first = text.find(':');
  if (first == std::string_view::npos) {
    return Fail("invalid mount format, expected host_path:container_path(:rw)");
  }
  const std::string_view host = text.substr(0, first);
  std::string_view rest = text.substr(first + 1);
  std::string_view container = rest;
  std::string_view option;
  if (const size_t second = rest.find(':'); second != std::string_view::npos) {
    container = rest.substr(0, second);
    // Further colons stay in the option, so "/a:/b:rw:x" is refused for the option "rw:x".
    option = rest.substr(second + 1);
  }
  // The empty test comes first because front() must not be called on an empty view.
  if (host.empty() || host.front() != '/') return Fail("host path must be absolute: " + std::string(host));
  if (climbs(host)) return Fail("host path must not contain \"..\": " + std::string(host));
  if (container.empty() || container.front() != '/') {
    return Fail("container path must be absolute: " + std::string(container));
  }
  if (climbs(container)) return Fail("container path must not contain \"..\": " + std::string(container));
  // An absent option and an empty one, as in "/a:/b:", are treated alike.
  if (!option.empty() && option != "rw") {
    return Fail("invalid mount option (must be rw or absent): " + std::string(option));
  }
  return pixtrand::sandbox::BindMount{std::string(host), std::string(container), option == "rw"};
}

namespace {

// Why text is not a W3C trace ID.
base::Result<traces::TraceID> parseTraceID(std::string_view text) {
  // The length is checked first, so a 31-digit ID gets the length message whatever its characters
  // are.
  if (text.size() != 32) return Fail("hex encoded trace-id must have length equals to 32");
  for (char c : text) {
    // Upper-case hex digits are refused too, as W3C trace IDs are lower case.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return Fail("trace-id can only contain [0-9a-f] characters, all lowercase");
    }
  }
  const auto id = traces::TraceID::FromHex(text);
  if (!id) return Fail("trace-id can only contain [0-9a-f] characters, all lowercase");
  if (!id->IsValid()) return Fail("trace-id can't be all zero");
  return *id;
}

}  // namespace

base::Result<base::Context> adoptTrace(const base::Context& ctx, std::string_view trace_id) {
  // An empty ID means no trace was given, which is no error: the context goes back unchanged.
  if (trace_id.empty()) return ctx;
  auto id = parseTraceID(trace_id);
  if (!id) return Fail(base::Error::Wrap("invalid trace ID", id.error()));
  // Only the log lines use it: no span is made, nothing is sampled.
  traces::SpanContext sc;
  // Just the trace ID is filled in; the span ID keeps its default.
  sc.trace_id = *id;
  sc.remote = true;
  return traces::ContextWithRemoteSpanContext(ctx, sc);
}

}  // namespace pixtrand::cmd::sandbox
