// ExpositionHandler: the Prometheus text exposition of a registry, the body
// of GET /metrics without the HTTP part.
//
// Creating a handler registers, in the same registry, the counter
// metrics_handler_errors_total{cause} with the series cause="gathering" and
// cause="encoding" (both at 0 from the start); each failed Gather adds 1 to
// the series of its cause. Handlers over the same registry share that
// counter. The encoder is ours rather than prometheus-cpp's TextSerializer,
// which leaves help texts unescaped and spent about 2 ms per exposition of a
// busy server through iostreams. Gather may be called from any thread, concurrently with updates;
// each series is read at some instant during the call.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "metrics/registry.h"
#include "metrics/vec.h"

namespace pixtrand::metrics {

// The Content-Type of the text exposition format.
inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

class ExpositionHandler {
 public:
  // Throws std::logic_error if the registry holds a conflicting metric of the
  // error counter's name.
  explicit ExpositionHandler(std::shared_ptr<Registry> registry);

  // The exposition text of every family in the registry, or
  // "failed to gather metrics: %w" / "failed to encode metrics: %w".
  base::Result<std::string> Gather() const;

  std::string_view ContentType() const { return kExpositionContentType; }

 private:
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<CounterVec> errors_;
  prometheus::Counter* gathering_errors_ = nullptr;
  prometheus::Counter* encoding_errors_ = nullptr;
};

// Encodes families in the text exposition format (version 0.0.4): HELP (when
// not empty) and TYPE lines, then one line per sample; histogram buckets come
// before _sum and _count, with a +Inf bucket always present. Floats use the
// shortest form that reads back exactly. Throws only when memory runs out
// (the handler counts it as an encoding error); exposed for benchmarks.
std::string EncodeText(const std::vector<prometheus::MetricFamily>& families);

}  // namespace pixtrand::metrics
