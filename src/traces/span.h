// Span: one timed operation of a trace.
//
// A span has a name, a span context (its identity), the span id of its
// parent, a kind, attributes, events, a status and start and end times. It
// records until it ends; End takes effect once, and every later call
// (including later End calls) is ignored. Spans made by a no-op tracer, or not
// sampled, record nothing (IsRecording() is false) but still carry a span
// context so it can be propagated.
//
// ScopedSpan is how code holds a span it started: it ends the span when it
// goes out of scope, on every way out of the operation, unless End was called
// earlier.
//
// Span methods are thread-safe; a span may be updated from several tasks.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "traces/attribute.h"
#include "traces/resource.h"
#include "traces/span_context.h"

namespace pixtrand::traces {

using SystemTime = std::chrono::system_clock::time_point;

enum class SpanKind { kInternal, kServer, kClient, kProducer, kConsumer };

enum class StatusCode { kUnset, kOk, kError };

struct Status {
  StatusCode code = StatusCode::kUnset;
  std::string description{};
  friend bool operator==(const Status&, const Status&) = default;
};

struct Event {
  std::string name{};
  SystemTime time{};
  Attributes attributes{};
};

// The instrumentation scope that made a span: the tracer's name.
struct InstrumentationScope {
  std::string name;
  friend bool operator==(const InstrumentationScope&, const InstrumentationScope&) = default;
};

// Everything recorded about an ended span; what processors and exporters get.
struct SpanData {
  std::string name;
  SpanContext context;
  SpanID parent_span_id;  // invalid for a root span
  bool parent_remote = false;
  SpanKind kind = SpanKind::kInternal;
  SystemTime start_time;
  SystemTime end_time;
  Attributes attributes;
  std::vector<Event> events;
  Status status;
  // The tracer's; shared by every span of that tracer. Null for spans made
  // by hand, which belong to the scope with the empty name.
  std::shared_ptr<const InstrumentationScope> scope;
  std::shared_ptr<const Resource> resource;  // the provider's; null for spans made by hand

  std::string_view ScopeName() const { return scope ? std::string_view(scope->name) : std::string_view(); }
};

class Span {
 public:
  virtual ~Span() = default;

  virtual SpanContext GetSpanContext() const = 0;
  // True from start until End for a sampled span of a real provider.
  virtual bool IsRecording() const = 0;

  // Sets (or replaces) an attribute.
  virtual void SetAttribute(KeyValue attr) = 0;
  virtual void SetAttributes(Attributes attrs) {
    for (auto& a : attrs) SetAttribute(std::move(a));
  }
  virtual void AddEvent(std::string name, Attributes attrs = {}) = 0;
  // Status rules: kUnset is ignored; kOk is final; kError replaces an earlier
  // kError. The description is kept for kOk and kError.
  virtual void SetStatus(StatusCode code, std::string description = "") = 0;
  // Records the error as an "exception" event with exception.message; does
  // not change the status.
  virtual void RecordError(const base::Error& err, Attributes attrs = {}) = 0;
  virtual void SetName(std::string name) = 0;
  // Ends the span now (or at the given time). Only the first call counts.
  virtual void End(std::optional<SystemTime> end_time = std::nullopt) = 0;
};

// Marks the span failed with err: records the error and sets status error
// with the error's text.
void SetError(Span& span, const base::Error& err);

// A span that records nothing and carries a fixed span context: the spans of
// the no-op tracer and the stand-in for a remote parent.
class NonRecordingSpan final : public Span {
 public:
  explicit NonRecordingSpan(SpanContext sc = {}) : sc_(std::move(sc)) {}
  SpanContext GetSpanContext() const override { return sc_; }
  bool IsRecording() const override { return false; }
  void SetAttribute(KeyValue) override {}
  void AddEvent(std::string, Attributes) override {}
  void SetStatus(StatusCode, std::string) override {}
  void RecordError(const base::Error&, Attributes) override {}
  void SetName(std::string) override {}
  void End(std::optional<SystemTime>) override {}

 private:
  const SpanContext sc_;
};

// Owns the duty to end a span: the destructor ends it unless End ran already.
// The span stays reachable after End (its updates are then ignored).
// Move-only; a default-constructed ScopedSpan holds a non-recording span.
class ScopedSpan {
 public:
  ScopedSpan();
  explicit ScopedSpan(std::shared_ptr<Span> span) : span_(std::move(span)), owns_(span_ != nullptr) {}
  ScopedSpan(ScopedSpan&& other) noexcept
      : span_(std::move(other.span_)), owns_(std::exchange(other.owns_, false)) {}
  ScopedSpan& operator=(ScopedSpan&& other) noexcept {
    if (this != &other) {
      End();
      span_ = std::move(other.span_);
      owns_ = std::exchange(other.owns_, false);
    }
    return *this;
  }
  ScopedSpan(const ScopedSpan&) = delete;
  ScopedSpan& operator=(const ScopedSpan&) = delete;
  ~ScopedSpan() { End(); }

  Span* operator->() const { return span_.get(); }
  Span& operator*() const { return *span_; }
  const std::shared_ptr<Span>& get() const { return span_; }

  // Ends the span now (at most once).
  void End(std::optional<SystemTime> end_time = std::nullopt) {
    if (std::exchange(owns_, false)) span_->End(end_time);
  }
  // Gives up the duty to end the span (it may then never end) and returns it.
  std::shared_ptr<Span> Release() {
    owns_ = false;
    return span_;
  }

 private:
  std::shared_ptr<Span> span_;
  bool owns_ = false;
};

}  // namespace pixtrand::traces
