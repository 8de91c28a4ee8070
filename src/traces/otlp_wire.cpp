#include "traces/otlp_wire.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace pixtrand::traces {
namespace {

// Protobuf wire types.
constexpr uint32_t kVarint = 0;
constexpr uint32_t kFixed64 = 1;
constexpr uint32_t kLen = 2;
constexpr uint32_t kFixed32 = 5;

// Span flags: the W3C trace flags, and whether the parent is remote (the
// values ToOTLP sets).
constexpr uint32_t kHasIsRemote = 0x100;
constexpr uint32_t kIsRemote = 0x200;

// Field numbers, as in the .proto files.
namespace field {
constexpr uint32_t kResourceSpans = 1;                                            // ExportTraceServiceRequest
constexpr uint32_t kResource = 1, kScopeSpans = 2, kResourceSchemaURL = 3;        // ResourceSpans
constexpr uint32_t kResourceAttributes = 1;                                       // Resource
constexpr uint32_t kScope = 1, kSpans = 2;                                        // ScopeSpans
constexpr uint32_t kScopeName = 1;                                                // InstrumentationScope
constexpr uint32_t kTraceID = 1, kSpanID = 2, kTraceState = 3, kParentSpanID = 4;  // Span
constexpr uint32_t kName = 5, kKind = 6, kStart = 7, kEnd = 8, kAttributes = 9, kEvents = 11;
constexpr uint32_t kStatus = 15, kFlags = 16;
constexpr uint32_t kEventTime = 1, kEventName = 2, kEventAttributes = 3;  // Span.Event
constexpr uint32_t kStatusMessage = 2, kStatusCode = 3;                   // Status
constexpr uint32_t kKey = 1, kValue = 2;                                  // KeyValue
constexpr uint32_t kString = 1, kBool = 2, kInt = 3, kDouble = 4;         // AnyValue
}  // namespace field

constexpr uint32_t kStatusCodeOk = 1;
constexpr uint32_t kStatusCodeError = 2;

uint64_t unixNanos(SystemTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

uint32_t kindNumber(SpanKind k) {
  switch (k) {
    case SpanKind::kInternal: return 1;
    case SpanKind::kServer: return 2;
    case SpanKind::kClient: return 3;
    case SpanKind::kProducer: return 4;
    case SpanKind::kConsumer: return 5;
  }
  return 0;
}

size_t varintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

size_t tagSize(uint32_t number) { return varintSize(number << 3); }
// A length-delimited field of a payload of n bytes.
size_t lenFieldSize(uint32_t number, size_t n) { return tagSize(number) + varintSize(n) + n; }
// A string or bytes field, left out when empty (proto3).
size_t textFieldSize(uint32_t number, std::string_view s) { return s.empty() ? 0 : lenFieldSize(number, s.size()); }
size_t fixed64FieldSize(uint32_t number, uint64_t v) { return v == 0 ? 0 : tagSize(number) + 8; }

size_t anyValueSize(const AttributeValue& value) {
  return std::visit(
      [](const auto& x) -> size_t {
        using T = std::decay_t<decltype(x)>;
        // A member of a oneof is written even when it holds its default.
        if constexpr (std::is_same_v<T, bool>) {
          return tagSize(field::kBool) + 1;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return tagSize(field::kInt) + varintSize(static_cast<uint64_t>(x));
        } else if constexpr (std::is_same_v<T, double>) {
          return tagSize(field::kDouble) + 8;
        } else {
          return lenFieldSize(field::kString, x.size());
        }
      },
      value);
}

size_t keyValueSize(const KeyValue& kv) {
  return textFieldSize(field::kKey, kv.key.view()) + lenFieldSize(field::kValue, anyValueSize(kv.value));
}

size_t attributesSize(uint32_t number, const Attributes& attrs) {
  size_t n = 0;
  for (const auto& a : attrs) n += lenFieldSize(number, keyValueSize(a));
  return n;
}

size_t eventSize(const Event& e) {
  return fixed64FieldSize(field::kEventTime, unixNanos(e.time)) + textFieldSize(field::kEventName, e.name) +
         attributesSize(field::kEventAttributes, e.attributes);
}

size_t statusSize(const Status& s) {
  if (s.code == StatusCode::kError) {
    return textFieldSize(field::kStatusMessage, s.description) + tagSize(field::kStatusCode) + 1;
  }
  return tagSize(field::kStatusCode) + 1;  // kOk: the code alone
}

uint32_t spanFlags(const SpanData& d) {
  uint32_t flags = d.context.flags.value | kHasIsRemote;
  if (d.parent_span_id.IsValid() && d.parent_remote) flags |= kIsRemote;
  return flags;
}

// Writes into a buffer through a cursor; a write that would pass its end
// grows the buffer, so a size worked out wrongly beforehand costs speed,
// never memory safety.
class writer {
 public:
  // The slack lets a varint ask for its longest form near the end.
  explicit writer(size_t size) : out_(size + 16, '\0'), pos_(0) {}
  // Writes over buf's contents, in its storage.
  explicit writer(std::string&& buf) : out_(std::move(buf)), pos_(0) {
    out_.resize(std::max<size_t>(out_.capacity(), 256));
  }
  std::string Take() {
    out_.resize(pos_);
    return std::move(out_);
  }

  void Varint(uint64_t v) {
    char* p = room(10);
    size_t n = 0;
    while (v >= 0x80) {
      p[n++] = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    p[n++] = static_cast<char>(v);
    pos_ += n;
  }
  void Tag(uint32_t number, uint32_t wire_type) { Varint(number << 3 | wire_type); }
  void Len(uint32_t number, size_t n) {
    Tag(number, kLen);
    Varint(n);
  }
  void Bytes(uint32_t number, std::string_view s) {
    Len(number, s.size());
    Raw(s);
  }
  void Text(uint32_t number, std::string_view s) {
    if (!s.empty()) Bytes(number, s);
  }
  void Raw(std::string_view s) {
    if (s.empty()) return;
    std::memcpy(room(s.size()), s.data(), s.size());
    pos_ += s.size();
  }
  void Fixed64(uint32_t number, uint64_t v) {
    if (v == 0) return;
    Tag(number, kFixed64);
    little(v);
  }
  void Fixed32(uint32_t number, uint32_t v) {
    Tag(number, kFixed32);
    little(v);
  }
  void VarintField(uint32_t number, uint64_t v) {
    Tag(number, kVarint);
    Varint(v);
  }

  void Attributes(uint32_t number, const traces::Attributes& attrs) {
    for (const auto& a : attrs) {
      Len(number, keyValueSize(a));
      Text(field::kKey, a.key.view());
      Len(field::kValue, anyValueSize(a.value));
      std::visit(
          [this](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, bool>) {
              VarintField(field::kBool, x ? 1 : 0);
            } else if constexpr (std::is_same_v<T, int64_t>) {
              VarintField(field::kInt, static_cast<uint64_t>(x));
            } else if constexpr (std::is_same_v<T, double>) {
              Tag(field::kDouble, kFixed64);
              little(std::bit_cast<uint64_t>(x));
            } else {
              Bytes(field::kString, x);
            }
          },
          a.value);
    }
  }

  void Span(const SpanData& d, std::string_view trace_state) {
    Bytes(field::kTraceID, idBytes(d.context.trace_id));
    Bytes(field::kSpanID, idBytes(d.context.span_id));
    Text(field::kTraceState, trace_state);
    if (d.parent_span_id.IsValid()) Bytes(field::kParentSpanID, idBytes(d.parent_span_id));
    Text(field::kName, d.name);
    VarintField(field::kKind, kindNumber(d.kind));
    Fixed64(field::kStart, unixNanos(d.start_time));
    Fixed64(field::kEnd, unixNanos(d.end_time));
    Attributes(field::kAttributes, d.attributes);
    for (const auto& e : d.events) {
      Len(field::kEvents, eventSize(e));
      Fixed64(field::kEventTime, unixNanos(e.time));
      Text(field::kEventName, e.name);
      Attributes(field::kEventAttributes, e.attributes);
    }
    if (d.status.code != StatusCode::kUnset) {
      Len(field::kStatus, statusSize(d.status));
      if (d.status.code == StatusCode::kError) {
        Text(field::kStatusMessage, d.status.description);
        VarintField(field::kStatusCode, kStatusCodeError);
      } else {
        VarintField(field::kStatusCode, kStatusCodeOk);
      }
    }
    Fixed32(field::kFlags, spanFlags(d));
  }

 private:
  template <size_t N>
  static std::string_view idBytes(const ID<N>& id) {
    return {reinterpret_cast<const char*>(id.bytes.data()), N};
  }
  template <class U>
  void little(U v) {
    char* p = room(sizeof(U));
    for (size_t i = 0; i < sizeof(U); ++i) p[i] = static_cast<char>(v >> (8 * i));
    pos_ += sizeof(U);
  }
  // Where the next n bytes go (at most n are written there).
  char* room(size_t n) {
    if (out_.size() - pos_ < n) [[unlikely]] grow(n);
    return out_.data() + pos_;
  }
  [[gnu::noinline]] void grow(size_t n) { out_.resize(std::max(2 * out_.size(), pos_ + n)); }

  std::string out_;
  size_t pos_;
};

size_t resourceSize(const Resource& r) { return attributesSize(field::kResourceAttributes, r.attributes); }

}  // namespace

void EncodeOTLPSpan(const SpanData& span, std::string& out) {
  writer w(std::move(out));
  w.Span(span, span.context.state.Empty() ? std::string() : span.context.state.String());
  out = w.Take();
}

void EncodedSpans::Append(std::string_view span_message, const std::shared_ptr<const Resource>& resource,
                          const std::shared_ptr<const InstrumentationScope>& scope) {
  // A batch holds the spans of a handful of tracers: a short search by
  // identity, from the most recently added pair.
  size_t g = groups_.size();
  while (g > 0 && (groups_[g - 1].resource != resource || groups_[g - 1].scope != scope)) --g;
  // Room first: once bytes_ has grown, nothing below can fail, so a failure
  // leaves the batch as it was.
  if (g == 0 && groups_.size() == groups_.capacity()) groups_.reserve(2 * groups_.size() + 4);
  if (spans_.size() == spans_.capacity()) spans_.reserve(2 * spans_.size() + 16);
  const size_t offset = bytes_.size();
  bytes_.append(span_message);
  if (g == 0) {
    groups_.push_back({resource, scope});
    g = groups_.size();
  }
  spans_.push_back({offset, span_message.size(), g - 1});
}

EncodedSpans EncodeSpans(const std::vector<std::shared_ptr<const SpanData>>& batch) {
  EncodedSpans encoded;
  std::string message;
  for (const auto& span : batch) {
    if (!span) continue;
    EncodeOTLPSpan(*span, message);
    encoded.Append(message, span->resource, span->scope);
  }
  return encoded;
}

void EncodedSpans::Clear() {
  constexpr size_t kKeptBytes = 1 << 20;
  if (bytes_.capacity() > kKeptBytes) {
    std::string().swap(bytes_);
  } else {
    bytes_.clear();
  }
  spans_.clear();
  groups_.clear();
}

std::string EncodeOTLP(const EncodedSpans& batch) {
  // The groups as ToOTLP makes them: by resource (by identity), then by
  // scope name. The pairs are in the order of their first span, so
  // following them keeps the order of first appearance.
  struct scopeGroup {
    std::string_view name;
    std::vector<size_t> spans;  // indexes into batch.spans_, in order
    size_t size = 0;            // of the ScopeSpans message
  };
  struct resourceGroup {
    const Resource* resource;
    std::vector<scopeGroup> scopes;
    size_t size = 0;  // of the ResourceSpans message
  };
  std::vector<resourceGroup> groups;
  std::vector<std::pair<size_t, size_t>> scope_of;  // per pair of the batch: its resource and scope group
  scope_of.reserve(batch.groups_.size());
  for (const auto& pair : batch.groups_) {
    const Resource* resource = pair.resource.get();
    const std::string_view name = pair.scope ? std::string_view(pair.scope->name) : std::string_view();
    size_t r = 0;
    while (r < groups.size() && groups[r].resource != resource) ++r;
    if (r == groups.size()) groups.push_back({resource, {}, 0});
    auto& scopes = groups[r].scopes;
    size_t g = 0;
    while (g < scopes.size() && scopes[g].name != name) ++g;
    if (g == scopes.size()) scopes.push_back({name, {}, 0});
    scope_of.emplace_back(r, g);
  }
  // Sizes: each span message's is known; a scope adds its own.
  for (size_t i = 0; i < batch.spans_.size(); ++i) {
    const auto [r, g] = scope_of[batch.spans_[i].group];
    scopeGroup& sg = groups[r].scopes[g];
    sg.spans.push_back(i);
    sg.size += lenFieldSize(field::kSpans, batch.spans_[i].size);
  }
  size_t total = 0;
  for (auto& rg : groups) {
    if (rg.resource != nullptr) {
      rg.size += lenFieldSize(field::kResource, resourceSize(*rg.resource));
      rg.size += textFieldSize(field::kResourceSchemaURL, rg.resource->schema_url);
    }
    for (auto& sg : rg.scopes) {
      sg.size += lenFieldSize(field::kScope, textFieldSize(field::kScopeName, sg.name));
      rg.size += lenFieldSize(field::kScopeSpans, sg.size);
    }
    total += lenFieldSize(field::kResourceSpans, rg.size);
  }

  writer w(total);
  const std::string_view bytes = batch.bytes_;
  for (const auto& rg : groups) {
    w.Len(field::kResourceSpans, rg.size);
    if (rg.resource != nullptr) {
      w.Len(field::kResource, resourceSize(*rg.resource));
      w.Attributes(field::kResourceAttributes, rg.resource->attributes);
    }
    for (const auto& sg : rg.scopes) {
      w.Len(field::kScopeSpans, sg.size);
      w.Len(field::kScope, textFieldSize(field::kScopeName, sg.name));
      w.Text(field::kScopeName, sg.name);
      for (size_t i : sg.spans) {
        const auto& span = batch.spans_[i];
        w.Len(field::kSpans, span.size);
        w.Raw(bytes.substr(span.offset, span.size));
      }
    }
    // ResourceSpans.schema_url (field 3) comes after its scope spans.
    if (rg.resource != nullptr) w.Text(field::kResourceSchemaURL, rg.resource->schema_url);
  }
  return w.Take();
}

std::string EncodeOTLP(const std::vector<std::shared_ptr<const SpanData>>& batch) {
  return EncodeOTLP(EncodeSpans(batch));
}

}  // namespace pixtrand::traces
