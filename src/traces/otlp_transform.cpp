/*
 * Builds the protobuf form of a batch in one pass. ToOTLP finds or adds the ResourceSpans and
 * ScopeSpans for each span, then setSpan fills a new Span message there, using the small
 * converters above it for ids, times, kinds and attributes. The only state is two look-up tables
 * local to the call, which point into the request being filled. The flag, status and grouping
 * rules here have counterparts in otlp_wire.cpp, so a change to one side needs the same change on
 * the other.
 */
#include "traces/otlp_transform.h"

#include <chrono>
#include <string_view>
#include <utility>

namespace pixtrand::traces {
namespace {

namespace common = opentelemetry::proto::common::v1;
namespace trace = opentelemetry::proto::trace::v1;

// Span flags: the W3C trace flags, and whether the parent is remote.
constexpr uint32_t kHasIsRemote = 0x100;
constexpr uint32_t kIsRemote = 0x200;

uint64_t unixNanos(SystemTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // The OTLP field is unsigned: without the clamp, a time 1 ns before the epoch would wrap to 2^64
  // - 1.
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

template <size_t N>
void setID(std::string* out, const ID<N>& id) {
  out->assign(reinterpret_cast<const char*>(id.bytes.data()), N);
}

void setAttributes(const Attributes& attrs, google::protobuf::RepeatedPtrField<common::KeyValue>* out) {
  out->Reserve(static_cast<int>(attrs.size()));
  for (const auto& a : attrs) {
    auto* kv = out->Add();
    kv->set_key(std::string(a.key.view()));
    auto* v = kv->mutable_value();
    std::visit(
        [v](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          // Setting a oneof member records which type is held, so false, 0 and an empty string
          // still go out as values.
          if constexpr (std::is_same_v<T, bool>) {
            v->set_bool_value(x);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            v->set_int_value(x);
          } else if constexpr (std::is_same_v<T, double>) {
            v->set_double_value(x);
          } else {
            v->set_string_value(x);
          }
        },
        a.value);
  }
}

trace::Span::SpanKind kind(SpanKind k) {
  switch (k) {
    case SpanKind::kInternal: return trace::Span::SPAN_KIND_INTERNAL;
    case SpanKind::kServer: return trace::Span::SPAN_KIND_SERVER;
    case SpanKind::kClient: return trace::Span::SPAN_KIND_CLIENT;
    case SpanKind::kProducer: return trace::Span::SPAN_KIND_PRODUCER;
    case SpanKind::kConsumer: return trace::Span::SPAN_KIND_CONSUMER;
  }
  return trace::Span::SPAN_KIND_UNSPECIFIED;
}

void setSpan(const SpanData& d, trace::Span* s) {
  setID(s->mutable_trace_id(), d.context.trace_id);
  setID(s->mutable_span_id(), d.context.span_id);
  if (!d.context.state.Empty()) s->set_trace_state(d.context.state.String());
  // kHasIsRemote is set even without a parent. A span with flags 0x01 gets 0x101, or 0x301 when
  // its parent is valid and remote.
  uint32_t flags = d.context.flags.value | kHasIsRemote;
  if (d.parent_span_id.IsValid()) {
    setID(s->mutable_parent_span_id(), d.parent_span_id);
    if (d.parent_remote) flags |= kIsRemote;
  }
  s->set_flags(flags);
  s->set_name(d.name);
  s->set_kind(kind(d.kind));
  s->set_start_time_unix_nano(unixNanos(d.start_time));
  s->set_end_time_unix_nano(unixNanos(d.end_time));
  setAttributes(d.attributes, s->mutable_attributes());
  for (const auto& e : d.events) {
    auto* ev = s->add_events();
    ev->set_time_unix_nano(unixNanos(e.time));
    ev->set_name(e.name);
    setAttributes(e.attributes, ev->mutable_attributes());
  }
  // An unset status leaves the submessage absent, and a description is carried only with an error.
  if (d.status.code != StatusCode::kUnset) {
    auto* st = s->mutable_status();
    if (d.status.code == StatusCode::kError) {
      st->set_code(trace::Status::STATUS_CODE_ERROR);
      st->set_message(d.status.description);
    } else {
      st->set_code(trace::Status::STATUS_CODE_OK);
    }
  }
}

}  // namespace

void ToOTLP(const std::vector<std::shared_ptr<const SpanData>>& batch, OTLPRequest& req) {
  // Batches hold a handful of resources and scopes: linear look-ups win.
  std::vector<std::pair<const Resource*, trace::ResourceSpans*>> resources;
  // Earlier messages stay put as the request grows, because RepeatedPtrField stores pointers to
  // its elements.
  std::vector<std::pair<std::pair<trace::ResourceSpans*, std::string_view>, trace::ScopeSpans*>> scopes;
  for (const auto& span : batch) {
    if (!span) continue;
    const Resource* resource = span->resource.get();
    trace::ResourceSpans* rs = nullptr;
    for (const auto& [r, out] : resources) {
      // Resources match by address, so two equal copies get separate entries. Null is a key too:
      // its spans share one ResourceSpans with no resource set.
      if (r == resource) rs = out;
    }
    if (rs == nullptr) {
      rs = req.add_resource_spans();
      if (resource != nullptr) {
        setAttributes(resource->attributes, rs->mutable_resource()->mutable_attributes());
        rs->set_schema_url(resource->schema_url);
      }
      resources.emplace_back(resource, rs);
    }
    trace::ScopeSpans* ss = nullptr;
    for (const auto& [key, out] : scopes) {
      // The key includes rs, so one scope name under two resources gives two ScopeSpans.
      if (key.first == rs && key.second == span->ScopeName()) ss = out;
    }
    if (ss == nullptr) {
      ss = rs->add_scope_spans();
      ss->mutable_scope()->set_name(std::string(span->ScopeName()));
      scopes.push_back({{rs, span->ScopeName()}, ss});
    }
    setSpan(*span, ss->add_spans());
  }
}

}  // namespace pixtrand::traces
