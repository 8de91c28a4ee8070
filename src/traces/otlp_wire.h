// The OTLP/protobuf bytes of ended spans, written straight from the span
// data: the same bytes as ToOTLP followed by protobuf's serialisation (same
// grouping by resource and scope, fields in field-number order, proto3
// defaults left out), without building messages first.
//
// Spans can be written one at a time as they end (EncodeOTLPSpan, on the
// task that ends them, while their data is still in that processor's cache)
// and collected in an EncodedSpans; EncodeOTLP then joins them into one
// export request by copying bytes. The OTLP exporters send that request;
// the batching processor hands them EncodedSpans when they take them.
// Functions are pure and thread-safe; an EncodedSpans is a value type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "traces/span.h"

namespace pixtrand::traces {

// Replaces out with the span's Span message (without a field tag or length),
// reusing out's storage.
void EncodeOTLPSpan(const SpanData& span, std::string& out);

// Span messages back to back, each with the resource and scope it belongs
// to. Holds the resources and scopes it names (one reference each per
// distinct pair, not per span).
class EncodedSpans {
 public:
  // Appends a Span message written by EncodeOTLPSpan for a span of that
  // resource and scope (either may be null, as in SpanData). If it fails
  // (std::bad_alloc), the batch is as it was.
  void Append(std::string_view span_message, const std::shared_ptr<const Resource>& resource,
              const std::shared_ptr<const InstrumentationScope>& scope);

  size_t size() const { return spans_.size(); }
  bool empty() const { return spans_.empty(); }
  // The bytes of the span messages held.
  size_t ByteSize() const { return bytes_.size(); }
  // Empties it, keeping its storage for reuse (up to 1 MiB of bytes).
  void Clear();

 private:
  friend std::string EncodeOTLP(const EncodedSpans& batch);
  struct Group {
    std::shared_ptr<const Resource> resource;
    std::shared_ptr<const InstrumentationScope> scope;
  };
  struct SpanSlice {
    size_t offset;
    size_t size;
    size_t group;
  };
  std::string bytes_;
  std::vector<SpanSlice> spans_;
  std::vector<Group> groups_;  // distinct (resource, scope) pairs, in order of first use
};

// The spans written by EncodeOTLPSpan; null entries are skipped.
EncodedSpans EncodeSpans(const std::vector<std::shared_ptr<const SpanData>>& batch);

// An ExportTraceServiceRequest holding the spans, grouped by resource (by
// identity), then by scope name, each in the order of first appearance.
std::string EncodeOTLP(const EncodedSpans& batch);
// The same for span data; null entries are skipped.
std::string EncodeOTLP(const std::vector<std::shared_ptr<const SpanData>>& batch);

}  // namespace pixtrand::traces
