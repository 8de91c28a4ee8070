#include "metrics/exposition.h"

#include <prometheus/text_serializer.h>

#include <exception>
#include <sstream>
#include <stdexcept>

namespace pixtrand::metrics {
namespace {

const char* const kErrorsName = "metrics_handler_errors_total";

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

// The text serializer writes help texts verbatim; the format wants
// backslashes and line feeds escaped there.
void escapeHelp(std::string& help) {
  if (help.find_first_of("\\\n") == std::string::npos) return;
  std::string out;
  out.reserve(help.size() + 8);
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  help = std::move(out);
}

}  // namespace

std::string EncodeText(std::vector<prometheus::MetricFamily> families) {
  for (auto& f : families) escapeHelp(f.help);
  std::ostringstream out;
  out.exceptions(std::ios::badbit | std::ios::failbit);
  prometheus::TextSerializer().Serialize(out, families);
  return std::move(out).str();
}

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
    return EncodeText(std::move(*families));
  } catch (const std::exception& ex) {
    encoding_errors_->Increment();
    return base::Fail(std::string("failed to encode metrics: ") + ex.what());
  }
}

}  // namespace pixtrand::metrics
