// Propagation of trace context across process boundaries, through a carrier
// of text keys and values (HTTP headers, the headers of a browser request).
//
// TraceContextPropagator implements W3C Trace Context: Inject writes
// "traceparent" (version 00, the span context's ids and sampled flag) and,
// when not empty, "tracestate"; Extract reads them back strictly: a
// traceparent that is not exactly well-formed (see propagation.cpp) is
// ignored together with its tracestate, and a malformed tracestate alone is
// dropped. The extracted span context is marked remote and becomes the parent
// of spans started under the returned scope.
//
// The process-wide propagator starts as a no-op and is set once at start-up
// when tracing is on. Propagators are immutable and thread-safe; carriers are
// per call.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace pixtrand::traces {

class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  // The value of key (lower-case), or nullopt. Carriers of case-insensitive
  // fields such as HTTP headers match case-insensitively.
  virtual std::optional<std::string> Get(std::string_view key) const = 0;
  virtual void Set(std::string_view key, std::string_view value) = 0;
  virtual std::vector<std::string> Keys() const = 0;
};

// A carrier over a plain map; keys are stored as given and matched exactly.
class MapCarrier final : public TextMapCarrier {
 public:
  MapCarrier() = default;
  explicit MapCarrier(std::map<std::string, std::string> m) : m_(std::move(m)) {}
  std::optional<std::string> Get(std::string_view key) const override;
  void Set(std::string_view key, std::string_view value) override;
  std::vector<std::string> Keys() const override;

 private:
  std::map<std::string, std::string> m_;
};

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  // Writes the scope's span context into the carrier (nothing if invalid).
  virtual void Inject(const base::Context& ctx, TextMapCarrier& carrier) const = 0;
  // A child of ctx carrying the carrier's span context, or ctx itself when
  // the carrier holds none (or none that is valid).
  virtual base::Context Extract(const base::Context& ctx, const TextMapCarrier& carrier) const = 0;
  // The keys this propagator reads and writes.
  virtual std::vector<std::string> Fields() const = 0;
};

class TraceContextPropagator final : public TextMapPropagator {
 public:
  void Inject(const base::Context& ctx, TextMapCarrier& carrier) const override;
  base::Context Extract(const base::Context& ctx, const TextMapCarrier& carrier) const override;
  std::vector<std::string> Fields() const override { return {"traceparent", "tracestate"}; }
};

// Injects and extracts nothing.
class NoopPropagator final : public TextMapPropagator {
 public:
  void Inject(const base::Context&, TextMapCarrier&) const override {}
  base::Context Extract(const base::Context& ctx, const TextMapCarrier&) const override { return ctx; }
  std::vector<std::string> Fields() const override { return {}; }
};

struct SpanContext;
// The span context of a traceparent value (and optional tracestate value),
// or nullopt when the traceparent is not valid. Exposed for tests and for
// callers that hold the header values directly.
std::optional<SpanContext> ParseTraceParent(std::string_view traceparent,
                                            std::optional<std::string_view> tracestate = std::nullopt);

}  // namespace pixtrand::traces
