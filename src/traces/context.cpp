/*
 * Stores the current span in a scope under a file-private key and reads it back, substituting an
 * invalid span or span context when there is none.
 */
#include "traces/context.h"

namespace pixtrand::traces {
namespace {

// The private key of the current span; only this file reads or writes it.
struct spanContextKey {};
const spanContextKey kSpanKey{};

const std::shared_ptr<Span>& invalidSpan() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static const auto* const span = new std::shared_ptr<Span>(std::make_shared<NonRecordingSpan>());
  return *span;
}

}  // namespace

base::Context ContextWithSpan(const base::Context& parent, std::shared_ptr<Span> span) {
  return base::WithValue(parent, &kSpanKey, std::move(span));
}

base::Context ContextWithRemoteSpanContext(const base::Context& parent, SpanContext sc) {
  sc.remote = true;
  return ContextWithSpan(parent, std::make_shared<NonRecordingSpan>(std::move(sc)));
}

std::shared_ptr<Span> SpanFromContext(const base::Context& ctx) {
  const auto* span = ctx.Get<std::shared_ptr<Span>>(&kSpanKey);
  // A null pointer stored by ContextWithSpan counts as no span.
  return span != nullptr && *span ? *span : invalidSpan();
}

SpanContext SpanContextFromContext(const base::Context& ctx) {
  const auto* span = ctx.Get<std::shared_ptr<Span>>(&kSpanKey);
  return span != nullptr && *span ? (*span)->GetSpanContext() : SpanContext{};
}

}  // namespace pixtrand::traces
