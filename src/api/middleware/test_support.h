// Fixtures of the middleware tests: a log capture that replaces the
// process-wide logger, a tracing set-up with an in-memory
// exporter, and readers of the process-wide metrics. Test-only; one test
// thread at a time except where noted.
#pragma once

#include <prometheus/metric_family.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "traces/global.h"
#include "traces/in_memory_exporter.h"
#include "traces/log_trace_ids.h"
#include "traces/propagation.h"
#include "traces/provider.h"
#include "traces/simple_processor.h"
#include "traces/tracer_lookup.h"

namespace pixtrand::api::middleware::testing {

// Makes the process-wide logger a trace-aware text logger writing into
// Lines(); the previous logger is back when the capture is destroyed.
// Thread-safe capture.
class LogCapture {
 public:
  LogCapture() : previous_(base::log::Default()) {
    traces::InstallLogTraceIDs();
    auto sink = std::make_shared<base::log::Sink>([this](std::string_view line) {
      std::lock_guard lock(mu_);
      out_.append(line);
    });
    base::log::SetDefault(base::log::Logger(std::make_shared<base::log::TraceHandler>(
        std::make_shared<base::log::TextHandler>(sink, base::log::Level::kDebug))));
  }
  ~LogCapture() { base::log::SetDefault(previous_); }

  std::string Text() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  // The lines whose msg is the given message.
  std::vector<std::string> Lines(std::string_view msg) const {
    std::vector<std::string> lines;
    const std::string text = Text();
    const std::string needle =
        "msg=" +
        (msg.find(' ') != std::string_view::npos ? "\"" + std::string(msg) + "\"" : std::string(msg)) + " ";
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      if (line.find(needle) != std::string::npos) lines.push_back(std::move(line));
      pos = end + 1;
    }
    return lines;
  }

 private:
  base::log::Logger previous_;
  mutable std::mutex mu_;
  std::string out_;
};

// Tracing on, as start-up sets it: a provider exporting into memory, made
// the process-wide provider, W3C Trace Context as the process-wide
// propagator, and Scope() holding the provider for tracer lookups. Turned
// off again (no provider, no-op propagator) when destroyed.
class TracingOn {
 public:
  TracingOn()
      : exporter_(std::make_shared<traces::InMemoryExporter>()),
        provider_(std::make_shared<traces::TracerProvider>(traces::TracerProviderOptions{
            .processors = {std::make_shared<traces::SimpleSpanProcessor>(exporter_)}})),
        scope_(traces::WithTracerProvider(base::Context::Background(), provider_)) {
    traces::SetTracerProvider(provider_);
    traces::SetTextMapPropagator(std::make_shared<traces::TraceContextPropagator>());
  }
  ~TracingOn() {
    traces::SetTracerProvider(nullptr);
    traces::SetTextMapPropagator(nullptr);
    (void)provider_->Shutdown(base::Context::Background());
  }

  const base::Context& Scope() const { return scope_; }
  std::vector<std::shared_ptr<const traces::SpanData>> Spans() const { return exporter_->Spans(); }
  // The one exported span of that name (null if none or several).
  std::shared_ptr<const traces::SpanData> Span(std::string_view name) const {
    std::shared_ptr<const traces::SpanData> found;
    for (const auto& s : exporter_->Spans()) {
      if (s->name != name) continue;
      if (found) return nullptr;
      found = s;
    }
    return found;
  }

 private:
  std::shared_ptr<traces::InMemoryExporter> exporter_;
  std::shared_ptr<traces::TracerProvider> provider_;
  base::Context scope_;
};

// The value of a span attribute as text ("" when absent).
inline std::string Attr(const traces::SpanData& span, std::string_view key) {
  for (const auto& kv : span.attributes) {
    if (kv.key != key) continue;
    if (const auto* s = std::get_if<std::string>(&kv.value)) return *s;
    if (const auto* i = std::get_if<int64_t>(&kv.value)) return std::to_string(*i);
    if (const auto* b = std::get_if<bool>(&kv.value)) return *b ? "true" : "false";
    return std::to_string(std::get<double>(kv.value));
  }
  return "";
}

// The label set of a collected series.
inline std::map<std::string, std::string> LabelsOf(const prometheus::ClientMetric& m) {
  std::map<std::string, std::string> labels;
  for (const auto& l : m.label) labels[l.name] = l.value;
  return labels;
}

// The observation count of the series of http_request_duration-like
// families with exactly these variable labels (and unit="seconds"); 0 when
// the series does not exist. Reading never creates a series.
template <class Family>
uint64_t ObservedCount(const Family& family, std::map<std::string, std::string> labels) {
  labels["unit"] = "seconds";
  for (const auto& mf : family.Collect()) {
    for (const auto& m : mf.metric) {
      if (LabelsOf(m) == labels) return m.histogram.sample_count;
    }
  }
  return 0;
}

}  // namespace pixtrand::api::middleware::testing
