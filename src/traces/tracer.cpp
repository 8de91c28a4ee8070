/*
 * Supplies the tracer that records nothing, along with the span helpers that need NonRecordingSpan
 * or a status. Its spans pass on the parent's span context when that is valid, so trace identity
 * survives where nothing is recorded.
 */
#include "traces/tracer.h"

#include "traces/context.h"

namespace pixtrand::traces {
namespace {

class noopTracer final : public Tracer {
 public:
  StartedSpan Start(const base::Context& parent, std::string, StartOptions opts) const override {
    const SpanContext sc = opts.new_root ? SpanContext{} : SpanContextFromContext(parent);
    if (!sc.IsValid()) {
      // Nothing to carry: the parent scope already yields an invalid span
      // context unless new_root hides a valid one.
      auto span = std::make_shared<NonRecordingSpan>();
      // Without new_root the parent scope is returned unchanged; with it, the invalid span covers
      // the parent's.
      return {opts.new_root ? ContextWithSpan(parent, span) : parent, ScopedSpan(span)};
    }
    auto span = std::make_shared<NonRecordingSpan>(sc);
    return {ContextWithSpan(parent, span), ScopedSpan(span)};
  }
};

}  // namespace

std::shared_ptr<const Tracer> NoopTracer() {
  // The pointer is never deleted, so the tracer can still be used while other static objects are
  // destroyed at exit.
  static const auto* const tracer = new std::shared_ptr<const Tracer>(std::make_shared<noopTracer>());
  return *tracer;
}

// The span is non-null so that -> works, and unowned because it needs no End.
ScopedSpan::ScopedSpan() : span_(std::make_shared<NonRecordingSpan>()), owns_(false) {}

void SetError(Span& span, const base::Error& err) {
  // RecordError leaves the status alone, hence the second call. On a span already set to kOk the
  // event is added but the status stays.
  span.RecordError(err);
  span.SetStatus(StatusCode::kError, err.Message());
}

}  // namespace pixtrand::traces
