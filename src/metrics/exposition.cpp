/*
 * Turns the metric families of a registry into Prometheus text. EncodeText reserves space from an
 * estimate and runs encodeFamily over the families; that writes the HELP and TYPE lines and uses
 * one lineWriter per series for its samples, all appending to a single string. ExpositionHandler
 * gathers from the registry, encodes the result and counts failures by cause in a counter that
 * lives in the same registry, so a failure becomes visible in a later successful exposition.
 */
#include "metrics/exposition.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

namespace pixtrand::metrics {
namespace {

const char* const kErrorsName = "metrics_handler_errors_total";

// Finds or creates the counter, so that a second handler over the same registry reuses it where a
// second registration would be refused. A metric of this name that is not a CounterVec with the
// single label cause throws.
std::shared_ptr<CounterVec> errorCounter(Registry& registry) {
  if (auto found = registry.Find(kErrorsName)) {
    auto vec = std::dynamic_pointer_cast<const CounterVec>(found);
    if (!vec || vec->opts().label_names != std::vector<std::string>{"cause"}) {
      throw std::logic_error(std::string("metric \"") + kErrorsName +
                             "\" is already registered with another shape");
    }
    // The registry keeps read-only views; the counter itself is shared by
    // every handler of this registry and updated by them.
    return std::const_pointer_cast<CounterVec>(vec);
  }
  auto vec = std::make_shared<CounterVec>(Opts{
      .name = kErrorsName,
      .help = "Total number of internal errors encountered by the metrics exposition handler.",
      .label_names = {"cause"},
  });
  registry.MustRegister(vec);
  return vec;
}

// Copies unescaped stretches in one go: start marks the first character not yet written. For a,
// newline, b it appends a, then backslash and n, sets start to 2 and finally appends b. Double
// quotes are escaped only in label values, not in help texts.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char* esc = c == '\\' ? "\\\\" : c == '\n' ? "\\n" : (quotes && c == '"') ? "\\\"" : nullptr;
    if (esc == nullptr) continue;
    out.append(text.substr(start, i - start));
    out.append(esc);
    start = i + 1;
  }
  out.append(text.substr(start));
}

// Floats as the Prometheus clients write them: shortest round-trip form,
// +Inf, -Inf, NaN.
void appendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    // The shortest form may be the exponent: 1000000 is written as 1e+06. The longest double takes
    // 24 characters, so the buffer suffices and the error code needs no check.
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }
}

// Counts bypass appendFloat, which keeps them as plain digits and exact above 2^53; the largest
// uint64_t has 20 digits.
void appendUint(std::string& out, uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// One sample line: name{labels[,extra="value"]} value[ timestamp]
class lineWriter {
 public:
  lineWriter(std::string& out, const prometheus::ClientMetric& m) : out_(out), m_(m) {}

  void sample(std::string_view name, std::string_view suffix, double value, std::string_view extra_name = {},
              double extra_value = 0) {
    head(name, suffix, extra_name, extra_value);
    appendFloat(out_, value);
    tail();
  }
  void count(std::string_view name, std::string_view suffix, uint64_t value, std::string_view extra_name = {},
             double extra_value = 0) {
    head(name, suffix, extra_name, extra_value);
    appendUint(out_, value);
    tail();
  }

 private:
  // An empty extra_name means there is no extra label. With the label method="GET" and an extra le
  // of 0.5, the braces hold {method="GET",le="0.5"}; with neither, they are left out.
  void head(std::string_view name, std::string_view suffix, std::string_view extra_name, double extra_value) {
    out_.append(name);
    out_.append(suffix);
    if (!m_.label.empty() || !extra_name.empty()) {
      out_ += '{';
      bool first = true;
      for (const auto& l : m_.label) {
        if (!first) out_ += ',';
        first = false;
        out_.append(l.name);
        out_.append("=\"");
        appendEscaped(out_, l.value, true);
        out_ += '"';
      }
      if (!extra_name.empty()) {
        if (!first) out_ += ',';
        out_.append(extra_name);
        out_.append("=\"");
        appendFloat(out_, extra_value);
        out_ += '"';
      }
      out_ += '}';
    }
    out_ += ' ';
  }
  void tail() {
    // Zero stands for no timestamp.
    if (m_.timestamp_ms != 0) {
      out_ += ' ';
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, m_.timestamp_ms);
      out_.append(buf, r.ptr);
    }
    out_ += '\n';
  }

  std::string& out_;
  const prometheus::ClientMetric& m_;
};

std::string_view typeName(prometheus::MetricType t) {
  switch (t) {
    case prometheus::MetricType::Counter: return "counter";
    case prometheus::MetricType::Gauge: return "gauge";
    case prometheus::MetricType::Summary: return "summary";
    case prometheus::MetricType::Histogram: return "histogram";
    case prometheus::MetricType::Untyped: break;
  }
  return "untyped";
}

void encodeFamily(std::string& out, const prometheus::MetricFamily& f) {
  if (!f.help.empty()) {
    out.append("# HELP ");
    out.append(f.name);
    out += ' ';
    appendEscaped(out, f.help, false);
    out += '\n';
  }
  out.append("# TYPE ");
  out.append(f.name);
  out += ' ';
  out.append(typeName(f.type));
  out += '\n';
  for (const prometheus::ClientMetric& m : f.metric) {
    lineWriter w(out, m);
    switch (f.type) {
      case prometheus::MetricType::Counter: w.sample(f.name, "", m.counter.value); break;
      case prometheus::MetricType::Gauge: w.sample(f.name, "", m.gauge.value); break;
      case prometheus::MetricType::Untyped: w.sample(f.name, "", m.untyped.value); break;
      case prometheus::MetricType::Summary:
        for (const auto& q : m.summary.quantile) w.sample(f.name, "", q.value, "quantile", q.quantile);
        w.sample(f.name, "_sum", m.summary.sample_sum);
        w.count(f.name, "_count", m.summary.sample_count);
        break;
      case prometheus::MetricType::Histogram: {
        bool has_inf = false;
        for (const auto& b : m.histogram.bucket) {
          w.count(f.name, "_bucket", b.cumulative_count, "le", b.upper_bound);
          // Overwritten for each bucket, so it tells whether the last one was +Inf. If not, that
          // bucket is added below with the count of all samples, which is what a cumulative +Inf
          // bucket holds.
          has_inf = std::isinf(b.upper_bound) && b.upper_bound > 0;
        }
        if (!has_inf) {
          w.count(f.name, "_bucket", m.histogram.sample_count, "le", std::numeric_limits<double>::infinity());
        }
        w.sample(f.name, "_sum", m.histogram.sample_sum);
        w.count(f.name, "_count", m.histogram.sample_count);
        break;
      }
    }
  }
}

}  // namespace

std::string EncodeText(const std::vector<prometheus::MetricFamily>& families) {
  size_t estimate = 0;
  for (const auto& f : families) {
    size_t lines = f.metric.size();
    // Sizes every series like the first: one line per bucket or quantile plus three for _sum,
    // _count and +Inf, so 11 buckets make 14 lines. The estimate only feeds reserve, so a low
    // guess costs a reallocation and nothing else.
    if (!f.metric.empty())
      lines *= 3 + f.metric.front().histogram.bucket.size() + f.metric.front().summary.quantile.size();
    estimate += 64 + f.help.size() + lines * (f.name.size() + 64);
  }
  std::string out;
  out.reserve(estimate);
  for (const auto& f : families) encodeFamily(out, f);
  return out;
}

// registry must not be null. errorCounter reads registry_, not the parameter, which has been moved
// from by then; this works because registry_ is declared before errors_. WithLabelValues creates
// both series at 0, and errors_ keeps the counters behind the two pointers alive.
ExpositionHandler::ExpositionHandler(std::shared_ptr<Registry> registry)
    : registry_(std::move(registry)), errors_(errorCounter(*registry_)) {
  gathering_errors_ = &errors_->WithLabelValues({"gathering"});
  encoding_errors_ = &errors_->WithLabelValues({"encoding"});
}

base::Result<std::string> ExpositionHandler::Gather() const {
  auto families = registry_->Gather();
  if (!families) {
    gathering_errors_->Increment();
    return base::Fail(base::Error::Wrap("failed to gather metrics", families.error()));
  }
  try {
    return EncodeText(*families);
  } catch (const std::exception& ex) {
    encoding_errors_->Increment();
    return base::Fail(std::string("failed to encode metrics: ") + ex.what());
  }
}

}  // namespace pixtrand::metrics
