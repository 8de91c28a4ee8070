/*
 * Tests the metrics catalogue, the registry, the text exposition and the standard collectors,
 * mostly through the same path a scrape takes: build a ProgramMetrics, wrap it in a registry,
 * gather and inspect the text. Expected names, help texts and buckets are written out here a
 * second time, so an accidental change in the catalogue fails. Exposition texts are also passed to
 * the real promtool, which must be installed. Most tests use a fresh set from NewProgramMetrics to
 * keep their counts apart; the clean-up failure count is still shared by the whole process.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "metrics/catalogue.h"
#include "metrics/exposition.h"
#include "metrics/procfs.h"
#include "metrics/registry.h"
#include "metrics/standard_collectors.h"

namespace pixtrand::metrics {
namespace {

using prometheus::MetricType;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// ---------------------------------------------------------------------------
// Helpers

// The families whose help text is empty by design; promtool lints them.
const std::set<std::string> kNoHelp = {"browser_get_version_duration", "browser_render_duration",
                                       "browser_render_csv_duration", "browser_action_duration"};

struct Promtool {
  // Exit code of promtool; -1 when it is not installed or did not exit normally, which
  // ExpectPromtoolAccepts treats as a failure.
  int status = -1;
  std::vector<std::string> problems;  // output lines other than the allowed lint
};

// Runs `promtool check metrics` on the text. Parse errors exit 1; lint
// findings exit 3 and print "<name> <problem>" lines.
Promtool CheckWithPromtool(const std::string& text) {
  // Writes the text to a temporary file, runs promtool with that file as its input and sorts the
  // output into allowed lint and problems. Failures are recorded with EXPECT and ADD_FAILURE
  // because the ASSERT macros only work in functions that return void.
  Promtool result;
  if (::access("/usr/bin/promtool", X_OK) != 0) {
    ADD_FAILURE() << "/usr/bin/promtool is missing (package prometheus, scripts/install-deps.sh)";
    return result;
  }
  // An array rather than a pointer to a literal, since mkstemp writes the final name over the X
  // characters.
  char path[] = "/tmp/metrics_test_XXXXXX";
  const int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  // write may store fewer bytes than asked. Comparing the count keeps promtool from judging a
  // truncated text unnoticed.
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  // 2>&1 merges the error stream into the pipe, so parse errors reach the problems list too.
  const std::string cmd = std::string("/usr/bin/promtool check metrics < ") + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // Called only after the output has been read to its end, so promtool cannot block on a full
  // pipe. pclose waits for the command and returns a wait status, not the exit code itself.
  const int st = ::pclose(p);
  ::unlink(path);
  result.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    // Splits a finding at its first space: "browser_render_duration no help text" gives the family
    // name and the text "no help text". It is dropped only when both parts match, so a missing
    // help text on another family is still reported.
    const auto space = line.find(' ');
    if (space != std::string::npos && kNoHelp.contains(line.substr(0, space)) &&
        line.substr(space + 1) == "no help text") {
      continue;
    }
    result.problems.push_back(line);
  }
  return result;
}

// Status 3 has to be accepted because the families without help text make promtool report lint on
// a correct exposition. The empty problems list is what then rules out other findings.
void ExpectPromtoolAccepts(const std::string& text) {
  const Promtool r = CheckWithPromtool(text);
  EXPECT_TRUE(r.status == 0 || r.status == 3) << "promtool status " << r.status;
  EXPECT_THAT(r.problems, ::testing::IsEmpty()) << text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops the newline, and a final newline does not produce an extra empty line.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Sample lines (not comments) whose metric name is exactly name (with an
// optional histogram suffix when suffixes is set).
std::vector<std::string> SampleLines(const std::string& text, const std::string& name,
                                     bool suffixes = false) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(text)) {
    if (line.empty() || line[0] == '#') continue;
    // The metric name ends at the label block or, without labels, at the space before the value.
    // Comparing the whole name keeps "http_request_duration_count" from matching
    // "http_request_duration" unless suffixes is set.
    const std::string metric = line.substr(0, line.find_first_of("{ "));
    if (metric == name ||
        (suffixes && (metric == name + "_bucket" || metric == name + "_sum" || metric == name + "_count"))) {
      out.push_back(line);
    }
  }
  return out;
}

// Creates a handler for each call. That is allowed on one registry, as its handlers share the
// error counter instead of registering it twice.
std::string Expose(const std::shared_ptr<Registry>& registry) {
  ExpositionHandler handler(registry);
  auto text = handler.Gather();
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // result that holds a text.
  EXPECT_TRUE(text.has_value()) << text.error().Message();
  return text.value_or("");
}

// Touches every labelled family once.
void PopulateAll(ProgramMetrics& p) {
  // One label combination per family, because SeriesCarryTheirLabelsUnitAndBuckets expects exactly
  // one series in each. Metrics without variable labels are left out, as they have their series
  // from the start. Add a line here for a new labelled metric.
  p.http_authenticated_request_attempts_total.WithLabelValues({"valid-token"}).Increment();
  p.http_authentication_token_usage_total.WithLabelValues({"0"}).Increment();
  p.http_trusted_url_requests_total.WithLabelValues({"valid"}).Increment();
  p.http_rate_limiter_requests_total.WithLabelValues({"accepted", "fits"}).Increment();
  p.http_rate_limiter_slots.WithLabelValues({"free"}).Set(3);
  p.http_request_duration.WithLabelValues({"GET", "GET /render", "200"}).Observe(2.5);
  p.http_render_browser_request_duration.WithLabelValues({"success"}).Observe(1.2);
  p.http_render_csv_request_duration.WithLabelValues({"error"}).Observe(0.7);
  p.browser_action_duration.WithLabelValues({"navigate"}).Observe(0.2);
  p.browser_request_size.WithLabelValues({"text/html"}).Observe(5000);
}

// ---------------------------------------------------------------------------
// The catalogue

struct Expected {
  std::string name;
  MetricType type;
  // Empty for the families listed in kNoHelp.
  std::string help;
  std::vector<std::string> labels;  // variable labels
  std::string unit;                 // "" = no unit label
  std::vector<double> buckets;      // histograms only, without +Inf
};

// Written out by hand instead of reusing the catalogue's constants, which would make the
// comparison pass whatever the bounds are. This list mirrors kRequestDurationBuckets.
const std::vector<double> kA = {0.1, 0.5, 1,  3,  4,  5,  7,  9,   10,  11,  15,  19,   20,   21,  24,
                                27,  29,  30, 31, 35, 55, 95, 125, 305, 605, 905, 1205, 1800, 3600};
// Mirrors kEndpointRenderDurationBuckets: no 0.1 and nothing above 605.
const std::vector<double> kB = {0.5, 1,  3,  4,  5,  7,  9,  10, 11, 15,  19,  20,
                                21,  24, 27, 29, 30, 31, 35, 55, 95, 125, 305, 605};
// Mirrors kBrowserRenderDurationBuckets, which differs from the list before it only by the leading
// 0.1.
const std::vector<double> kC = {0.1, 0.5, 1,  3,  4,  5,  7,  9,  10, 11,  15,  19, 20,
                                21,  24,  27, 29, 30, 31, 35, 55, 95, 125, 305, 605};
const std::vector<double> kD = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
const std::vector<double> kE = {0.01, 0.03, 0.05, 0.1, 0.3, 0.5, 1,   3,   5,  7,
                                10,   15,   20,   30,  50,  70,  100, 150, 300};
const std::vector<double> kF = {1, 1024, 4096, 16384, 1048576, 4194304, 16777216, 67108864, 268435456};
const std::vector<double> kG = {1024,       1048576,    16777216,   33554432,  67108864,   134217728,
                                268435456,  385875968,  536870912,  805306368, 1073741824, 1610612736,
                                2147483648, 4294967296, 6442450944, 8589934592};

// The entries stand in the order of ProgramMetrics::All, since the first test compares them by
// position. A metric added to the catalogue needs an entry at the same place here.
const std::vector<Expected> kCatalogue = {
    {"http_authenticated_request_attempts_total",
     MetricType::Counter,
     "Counts the attempts of authenticated requests",
     {"result"},
     "",
     {}},
    {"http_authentication_token_usage_total",
     MetricType::Counter,
     "Counts how many times each authentication token is used",
     {"token_index"},
     "",
     {}},
    {"http_trusted_url_requests_total",
     MetricType::Counter,
     "Counts the requests with URL queries",
     {"result"},
     "",
     {}},
    {"http_rate_limiter_requests_total",
     MetricType::Counter,
     "Number of HTTP requests that pass through the rate-limiter, and their outcomes.",
     {"result", "why"},
     "",
     {}},
    {"http_rate_limiter_slots",
     MetricType::Gauge,
     "The number of total available slots for handling requests, based on memory.",
     {"type"},
     "",
     {}},
    {"http_requests_in_flight", MetricType::Gauge, "How many expensive requests are in flight?", {}, "", {}},
    {"http_recovered_requests_total",
     MetricType::Counter,
     "How many HTTP requests have panicked but recovered to not crash the application?",
     {},
     "",
     {}},
    {"http_request_duration",
     MetricType::Histogram,
     "How long does a request take?",
     {"method", "path", "status_code"},
     "seconds",
     kA},
    {"http_render_browser_request_duration",
     MetricType::Histogram,
     "How long does a single render take, limited to the browser?",
     {"result"},
     "seconds",
     kB},
    {"http_render_csv_request_duration",
     MetricType::Histogram,
     "How long does a single CSV render take?",
     {"result"},
     "seconds",
     kB},
    {"browser_get_version_duration", MetricType::Histogram, "", {}, "seconds", kD},
    {"browser_instances_active",
     MetricType::Gauge,
     "How many browser instances are currently launched at any given time?",
     {},
     "",
     {}},
    {"browser_instances_standby",
     MetricType::Gauge,
     "How many browsers started ahead of need wait for a render?",
     {},
     "",
     {}},
    {"browser_render_duration", MetricType::Histogram, "", {}, "seconds", kC},
    {"browser_render_csv_duration", MetricType::Histogram, "", {}, "seconds", kC},
    {"browser_action_duration", MetricType::Histogram, "", {"action"}, "seconds", kE},
    {"browser_request_size",
     MetricType::Histogram,
     "How large is the average response from a browser request? This is a best-effort measure, and may not "
     "be "
     "entirely accurate.",
     {"mime_type"},
     "bytes",
     kF},
    {"process_max_memory",
     MetricType::Gauge,
     "Maximum memory used by the Chromium process in bytes. This is the max of all tracked processes.",
     {},
     "bytes",
     {}},
    {"process_peak_memory_avg",
     MetricType::Gauge,
     "Peak memory used by the Chromium process in bytes. This is a slow-moving average of all tracked "
     "processes.",
     {},
     "bytes",
     {}},
    {"process_peak_memory",
     MetricType::Histogram,
     "Peak memory used by any Chromium process in bytes. This is marked for every process.",
     {},
     "bytes",
     kG},
    {"cleanup_failures_total",
     MetricType::Counter,
     "How many clean-ups failed (a temporary directory left behind, a browser that did not end)?",
     {},
     "",
     {}},
};

// Finds the borders between the groups by name prefix and then compares everything after the build
// information with kCatalogue, one position at a time.
TEST(CatalogueTest, RegistryHoldsStandardCollectorsThenTheCatalogueInOrder) {
  const auto registry = NewRegistry(NewProgramMetrics());
  const std::vector<Desc> descs = registry->Describe();

  // Run-time statistics, then the process collector, then build information.
  size_t first_process = descs.size(), build_info = descs.size(), last_runtime = 0;
  // descs.size() stands for "not found" in first_process and build_info, so a missing group fails
  // the comparisons below. last_runtime is overwritten at each match and ends on the last one,
  // while first_process keeps the first.
  for (size_t i = 0; i < descs.size(); ++i) {
    if (descs[i].name.starts_with("cpp_")) last_runtime = i;
    // The longer prefix is needed because the catalogue has process_ names of its own, such as
    // process_max_memory.
    if (descs[i].name.starts_with("process_cpu_") && first_process == descs.size()) first_process = i;
    if (descs[i].name == "pixtrand_build_info") build_info = i;
  }
  EXPECT_EQ(descs.front().name.substr(0, 4), "cpp_");
  EXPECT_LT(last_runtime, first_process);
  EXPECT_LT(first_process, build_info);
  // Must stop the test on failure, as the loop below indexes up to build_info + kCatalogue.size().
  // The equality also shows that nothing follows the catalogue.
  ASSERT_EQ(descs.size(), build_info + 1 + kCatalogue.size());

  for (size_t i = 0; i < kCatalogue.size(); ++i) {
    const Desc& d = descs[build_info + 1 + i];
    SCOPED_TRACE(kCatalogue[i].name);
    EXPECT_EQ(d.name, kCatalogue[i].name);
    EXPECT_EQ(d.type, kCatalogue[i].type);
    EXPECT_EQ(d.help, kCatalogue[i].help);
  }
}

// Compares gathered data rather than descriptions, because labels and buckets appear only on
// series. That is why PopulateAll has to run before Gather.
TEST(CatalogueTest, SeriesCarryTheirLabelsUnitAndBuckets) {
  auto program = NewProgramMetrics();
  PopulateAll(*program);
  const auto registry = NewRegistry(program);
  auto families = registry->Gather();
  ASSERT_TRUE(families.has_value());
  std::map<std::string, prometheus::MetricFamily> by_name;
  for (auto& f : *families) by_name[f.name] = f;

  for (const Expected& e : kCatalogue) {
    SCOPED_TRACE(e.name);
    // Checked before the lookup, as operator[] on a map would insert an empty family for a missing
    // name.
    ASSERT_TRUE(by_name.contains(e.name));
    const auto& f = by_name[e.name];
    ASSERT_EQ(f.metric.size(), 1u);
    std::vector<std::string> variable;
    std::string unit;
    // The constant unit label arrives in the same list as the variable ones. It is taken out here
    // so that the remaining names can be compared with the declared labels.
    for (const auto& l : f.metric[0].label) {
      if (l.name == "unit") {
        unit = l.value;
      } else {
        variable.push_back(l.name);
      }
    }
    std::vector<std::string> expected_labels = e.labels;
    // Both sides are sorted, so the order of labels is not tested here; the request duration test
    // checks it in the text.
    std::sort(expected_labels.begin(), expected_labels.end());
    std::sort(variable.begin(), variable.end());
    EXPECT_EQ(variable, expected_labels);
    EXPECT_EQ(unit, e.unit);
    if (e.type == MetricType::Histogram) {
      std::vector<double> bounds;
      for (const auto& b : f.metric[0].histogram.bucket) bounds.push_back(b.upper_bound);
      std::vector<double> want = e.buckets;
      // Gathered histograms carry the +Inf bucket explicitly, whereas the expected lists leave it
      // out.
      want.push_back(std::numeric_limits<double>::infinity());
      EXPECT_EQ(bounds, want);
    }
  }
}

TEST(CatalogueTest, LabelValuesMustMatchTheLabelNames) {
  auto program = NewProgramMetrics();
  // Two values for three label names, then none for one name. Both throw instead of creating a
  // series with missing labels.
  EXPECT_THROW(program->http_request_duration.WithLabelValues({"GET", "GET /render"}), std::invalid_argument);
  EXPECT_THROW(program->http_rate_limiter_slots.WithLabelValues({}), std::invalid_argument);
  // The same combination is the same series.
  auto& a = program->http_rate_limiter_requests_total.WithLabelValues({"rejected", "no-memory"});
  auto& b = program->http_rate_limiter_requests_total.WithLabelValues({"rejected", "no-memory"});
  // Equal addresses mean that a reference obtained earlier still points at the live series after
  // another lookup.
  EXPECT_EQ(&a, &b);
}

TEST(CatalogueTest, ProcessWideMetricsExistBeforeFirstUse) {
  ProgramMetrics& p = Program();
  // Program and ProgramShared must give the same object, or updates through one would be missing
  // from the scrape of the other.
  EXPECT_EQ(&p, ProgramShared().get());
  EXPECT_EQ(p.http_request_duration.opts().name, "http_request_duration");
  // The server's registry holds them; a second registry over them is fine.
  const auto registry = NewRegistry();
  // Comparing addresses shows that the registry refers to the process-wide metric itself and not
  // to a copy of it.
  EXPECT_EQ(registry->Find("http_request_duration").get(), &p.http_request_duration);
  EXPECT_NO_THROW(NewRegistry());
}

// ---------------------------------------------------------------------------
// Exposition

TEST(ExpositionTest, FreshRegistryShowsUnlabelledMetricsAtZeroAndNoLabelledSeries) {
  const auto registry = NewRegistry(NewProgramMetrics());
  const std::string text = Expose(registry);
  ExpectPromtoolAccepts(text);

  for (const Expected& e : kCatalogue) {
    SCOPED_TRACE(e.name);
    // A labelled family has no series until WithLabelValues is first called, so no sample line may
    // appear, not even one with a histogram suffix.
    if (!e.labels.empty()) {
      EXPECT_THAT(SampleLines(text, e.name, true), ::testing::IsEmpty());
      continue;
    }
    // The constant label shows up without any update, for example
    // browser_get_version_duration_count{unit="seconds"} 0.
    const std::string unit = e.unit.empty() ? "" : "{unit=\"" + e.unit + "\"}";
    if (e.type == MetricType::Histogram) {
      EXPECT_THAT(SampleLines(text, e.name + "_count"), ElementsAreArray({e.name + "_count" + unit + " 0"}));
      EXPECT_THAT(SampleLines(text, e.name + "_sum"), ElementsAreArray({e.name + "_sum" + unit + " 0"}));
    } else {
      // This includes cleanup_failures_total, so the test relies on no clean-up having failed
      // earlier in this process.
      EXPECT_THAT(SampleLines(text, e.name), ElementsAreArray({e.name + unit + " 0"}));
    }
  }
  // The handler's own error counter, both causes from the start.
  EXPECT_THAT(SampleLines(text, "metrics_handler_errors_total"),
              ::testing::UnorderedElementsAre("metrics_handler_errors_total{cause=\"gathering\"} 0",
                                              "metrics_handler_errors_total{cause=\"encoding\"} 0"));
}

TEST(ExpositionTest, RequestDurationBucketsAreSetAThenInf) {
  auto program = NewProgramMetrics();
  const auto registry = NewRegistry(program);
  EXPECT_THAT(SampleLines(Expose(registry), "http_request_duration", true), ::testing::IsEmpty());

  // 0.3 lies between the first two bounds, 0.1 and 0.5, so exactly one bucket stays at 0.
  program->http_request_duration.WithLabelValues({"GET", "GET /render", "429"}).Observe(0.3);
  const std::string text = Expose(registry);
  ExpectPromtoolAccepts(text);

  // The constant label comes first, then the variable ones in their declared order, and le is
  // appended last.
  const std::string labels = "unit=\"seconds\",method=\"GET\",path=\"GET /render\",status_code=\"429\"";
  std::vector<std::string> want;
  const std::vector<std::string> bounds = {
      "0.1", "0.5", "1",  "3",  "4",  "5",  "7",  "9",   "10",  "11",  "15",  "19",   "20",   "21",   "24",
      "27",  "29",  "30", "31", "35", "55", "95", "125", "305", "605", "905", "1205", "1800", "3600", "+Inf"};
  // Buckets are cumulative: the one observation is missing under 0.1 and counted in each bucket
  // from 0.5 to +Inf.
  for (const std::string& le : bounds) {
    want.push_back("http_request_duration_bucket{" + labels + ",le=\"" + le + "\"} " +
                   (le == "0.1" ? "0" : "1"));
  }
  // ElementsAreArray compares in order, so the buckets must also be written in ascending order
  // with +Inf at the end.
  EXPECT_THAT(SampleLines(text, "http_request_duration_bucket"), ElementsAreArray(want));
  EXPECT_THAT(SampleLines(text, "http_request_duration_count"),
              ElementsAreArray({"http_request_duration_count{" + labels + "} 1"}));
}

TEST(ExpositionTest, FullyPopulatedExpositionPassesPromtool) {
  auto program = NewProgramMetrics();
  PopulateAll(*program);
  program->http_requests_in_flight.Inc();
  program->process_peak_memory.Observe(3e8);
  // A label value that is not valid UTF-8 is repaired, not refused.
  program->browser_request_size.WithLabelValues({"text/\xff\xfe"}).Observe(1);
  const std::string text = Expose(NewRegistry(program));
  ExpectPromtoolAccepts(text);
  EXPECT_THAT(text, HasSubstr("http_requests_in_flight 1\n"));
  EXPECT_THAT(text, HasSubstr("http_rate_limiter_slots{type=\"free\"} 3\n"));
  // Each of the two invalid bytes becomes its own U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_THAT(text, HasSubstr("mime_type=\"text/\xEF\xBF\xBD\xEF\xBF\xBD\""));
  // The text stops at the opening quote of version, so the test does not depend on which version
  // was built.
  EXPECT_THAT(text, HasSubstr("pixtrand_build_info{checksum=\"\",path=\"pixtrand\",version=\""));
  for (const char* name :
       {"process_cpu_seconds_total", "process_open_fds", "process_max_fds", "process_virtual_memory_bytes",
        "process_virtual_memory_max_bytes", "process_resident_memory_bytes", "process_start_time_seconds",
        "process_network_receive_bytes_total", "process_network_transmit_bytes_total", "cpp_threads",
        "cpp_heap_in_use_bytes", "cpp_info"}) {
    // The newline in front and the space behind anchor the whole name; a longer name with the same
    // beginning does not match.
    EXPECT_THAT(text, HasSubstr(std::string("\n# TYPE ") + name + " ")) << name;
  }
}

// Describes a valid family but throws when collected. Registration therefore succeeds and the
// failure comes up in Gather.
class ThrowingCollector : public Collector {
 public:
  std::vector<Desc> Describe() const override { return {{"test_broken", MetricType::Gauge, "Breaks."}}; }
  std::vector<prometheus::MetricFamily> Collect() const override {
    if (broken) throw std::runtime_error("sensor unplugged");
    return {};
  }
  // Read at each Collect; the test clears it to let the next Gather succeed.
  mutable bool broken = true;
};

// Breaks the collector contract by returning a family that Describe does not mention.
class UndescribedCollector : public Collector {
 public:
  std::vector<Desc> Describe() const override {
    return {{"test_described", MetricType::Gauge, "Described."}};
  }
  std::vector<prometheus::MetricFamily> Collect() const override {
    return {{"test_other", "Other.", MetricType::Gauge, {prometheus::ClientMetric{}}}};
  }
};

TEST(ExpositionTest, GatheringFailuresAreReportedAndCounted) {
  const auto registry = NewRegistry(NewProgramMetrics());
  auto broken = std::make_shared<ThrowingCollector>();
  registry->MustRegister(broken);
  ExpositionHandler handler(registry);

  auto failed = handler.Gather();
  ASSERT_FALSE(failed.has_value());
  // The message grows from the inside out: the exception text, then the family that failed, then
  // the handler's own prefix.
  EXPECT_EQ(failed.error().Message(),
            "failed to gather metrics: failed to collect test_broken: sensor unplugged");

  broken->broken = false;
  ExpositionHandler second(registry);  // shares the counter
  auto text = second.Gather();
  ASSERT_TRUE(text.has_value());
  // The failure happened in the first handler and is read through the second, which shows that
  // they share the counter. It is still 1 because the second Gather succeeded.
  EXPECT_THAT(*text, HasSubstr("metrics_handler_errors_total{cause=\"gathering\"} 1\n"));
  EXPECT_THAT(*text, HasSubstr("metrics_handler_errors_total{cause=\"encoding\"} 0\n"));

  // A separate registry, so the collector added to it does not disturb the first one or its error
  // count.
  const auto other = std::make_shared<Registry>();
  other->MustRegister(std::make_shared<UndescribedCollector>());
  auto undescribed = ExpositionHandler(other).Gather();
  ASSERT_FALSE(undescribed.has_value());
  EXPECT_THAT(undescribed.error().Message(), HasSubstr("collected metric \"test_other\" was not described"));
}

TEST(ExpositionTest, HelpTextsAreEscaped) {
  const auto registry = std::make_shared<Registry>();
  registry->MustRegister(
      std::make_shared<Gauge>(Opts{.name = "test_escaped", .help = "Line one\nback\\slash"}));
  const std::string text = Expose(registry);
  // The newline must appear as a backslash followed by n, and the backslash doubled. A raw newline
  // would end the HELP line and leave the rest as a broken line of its own.
  EXPECT_THAT(text, HasSubstr("# HELP test_escaped Line one\\nback\\\\slash\n"));
  ExpectPromtoolAccepts(text);
}

TEST(ExpositionTest, ContentTypeIsTheTextFormat) {
  ExpositionHandler handler(std::make_shared<Registry>());
  EXPECT_EQ(handler.ContentType(), "text/plain; version=0.0.4; charset=utf-8");
}

// Two writers create and update series while the main thread gathers. During the run only success
// is checked, as the values are still moving; exact totals are compared once the writers have
// finished.
TEST(ExpositionTest, GatheringRunsAlongsideUpdates) {
  auto program = NewProgramMetrics();
  ExpositionHandler handler(NewRegistry(program));
  constexpr int kPerThread = 2000;
  {
    // Declared inside the block so that the jthreads are joined at its end, before the final
    // Gather reads the totals. This also holds when the ASSERT below leaves the test early.
    std::vector<std::jthread> writers;
    for (int t = 0; t < 2; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // i % 5 yields the codes 200 to 204, so both threads compete for the same five series.
          // The action label below differs per thread instead.
          program->http_request_duration.WithLabelValues({"GET", "GET /render", std::to_string(200 + i % 5)})
              .Observe(0.01 * i);
          program->browser_action_duration.WithLabelValues({"action_" + std::to_string(t)}).Observe(0.2);
          program->http_requests_in_flight.Inc();
          program->http_requests_in_flight.Dec();
        }
      });
    }
    // On failure this returns from the test; the handler and the set were declared earlier and
    // outlive the writers.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(handler.Gather().has_value());
  }
  const std::string text = handler.Gather().value();
  EXPECT_THAT(text, HasSubstr("http_requests_in_flight 0\n"));
  uint64_t total = 0;
  for (const std::string& line : SampleLines(text, "http_request_duration_count")) {
    // The value follows the last space. Searching from the front would stop inside the label value
    // "GET /render".
    total += std::stoull(line.substr(line.rfind(' ') + 1));
  }
  // 2 threads with 2000 observations each give 4000; a lower sum would mean lost updates.
  EXPECT_EQ(total, 2u * kPerThread);
  EXPECT_EQ(SampleLines(text, "http_request_duration_count").size(), 5u);
}

// ---------------------------------------------------------------------------
// Registration rules

TEST(RegistryTest, RefusesConflictingAndInvalidMetrics) {
  auto program = NewProgramMetrics();
  // The first check below passes a shared_ptr that shares ownership of program but points at one
  // member, so a single metric can be registered on its own while the whole set stays alive.
  const auto registry = NewRegistry(program);
  // The same program metric again.
  EXPECT_THROW(
      registry->MustRegister(std::shared_ptr<const Collector>(program, &program->http_request_duration)),
      std::logic_error);
  // Another collector using a process collector name.
  EXPECT_THROW(registry->MustRegister(std::make_shared<Gauge>(Opts{.name = "process_open_fds", .help = "x"})),
               std::logic_error);
  // Invalid names never get that far.
  EXPECT_THROW(Gauge(Opts{.name = "bad-name"}), std::invalid_argument);
  // A repeated label name could not be told apart in a series, so the constructor refuses it.
  EXPECT_THROW(CounterVec(Opts{.name = "ok_total", .label_names = {"a", "a"}}), std::invalid_argument);
  // le is reserved in histograms, where it carries the bucket bound.
  EXPECT_THROW(HistogramVec(Opts{.name = "h", .label_names = {"le"}}, {1}), std::invalid_argument);
  EXPECT_THROW(Histogram(Opts{.name = "h"}, {2, 1}), std::invalid_argument);
  // A failed registration leaves the registry as it was.
  auto text = ExpositionHandler(registry).Gather();
  ASSERT_TRUE(text.has_value());
  // The refused gauge had this name too. One line, from the process collector, shows that nothing
  // of it was kept.
  EXPECT_EQ(SampleLines(*text, "process_open_fds").size(), 1u);
  // Registries over the same metrics are independent.
  EXPECT_NO_THROW(NewRegistry(program));
}

// ---------------------------------------------------------------------------
// Standard collectors

double ValueOf(const std::vector<prometheus::MetricFamily>& families, const std::string& name) {
  for (const auto& f : families) {
    if (f.name == name) {
      // Reads the first sample only. A type other than Counter is read as a gauge, so this is not
      // suited to histograms, and at(0) throws for a family without samples.
      return f.type == MetricType::Counter ? f.metric.at(0).counter.value : f.metric.at(0).gauge.value;
    }
  }
  // Records the failure and goes on, since this function returns a value; -1 also fails the
  // lower-bound checks of the callers.
  ADD_FAILURE() << "no family " << name;
  return -1;
}

TEST(ProcessCollectorTest, ReportsThisProcess) {
  ProcessCollector collector;
  // Taken before the files are opened, so that only the difference counts. Descriptors the process
  // already holds cancel out.
  const auto before = collector.Collect();
  int fds[3];
  for (int& fd : fds) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const auto during = collector.Collect();
  // Closed only after the second collection, which has to see the three files open.
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(ValueOf(during, "process_open_fds") - ValueOf(before, "process_open_fds"), 3);

  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  // The collector reports the soft limit, rlim_cur, not the hard one.
  EXPECT_EQ(ValueOf(during, "process_max_fds"), static_cast<double>(rl.rlim_cur));

  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double start = ValueOf(during, "process_start_time_seconds");
  // One second of slack, so a start time slightly ahead of the clock reading still passes.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600);  // this test process started recently

  EXPECT_GT(ValueOf(during, "process_resident_memory_bytes"), 1e6);
  // Resident pages are part of the address space, so the virtual size cannot be the smaller one
  // when both use the same unit.
  EXPECT_GE(ValueOf(during, "process_virtual_memory_bytes"),
            ValueOf(during, "process_resident_memory_bytes"));
  EXPECT_GE(ValueOf(during, "process_cpu_seconds_total"), 0);
  // Traffic depends on the machine and may be zero; the check is that the family exists and is not
  // negative.
  EXPECT_GE(ValueOf(during, "process_network_receive_bytes_total"), 0);
}

TEST(ProcessCollectorTest, ParsesStatWithAwkwardCommandNames) {
  // The command name is "a) b (c", with a parenthesis and spaces inside. The fields line up only
  // when counted from the last ')'; counted from the first one, "b" would be taken for the state
  // and the later fields would shift. After the state R come ten fields to skip, then 150 and 50
  // as user and system ticks.
  const std::string line =
      "4242 (a) b (c) R 1 2 3 4 5 6 7 8 9 10 150 50 0 0 20 0 7 0 123456 1048576 300 18446744073709551615 1 1 "
      "0 0 0 "
      "0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
  auto st = procfs::ParseStat(line);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->utime_ticks, 150u);
  EXPECT_EQ(st->stime_ticks, 50u);
  EXPECT_EQ(st->num_threads, 7);
  EXPECT_EQ(st->start_ticks, 123456u);
  EXPECT_EQ(st->vsize_bytes, 1048576u);
  // This field counts pages while the virtual size before it is in bytes, so the two cannot be
  // compared directly.
  EXPECT_EQ(st->rss_pages, 300);
  // A line that ends before the needed fields gives no value rather than zeros.
  EXPECT_FALSE(procfs::ParseStat("4242 (truncated) R 1 2").has_value());
}

TEST(ProcessCollectorTest, ParsesNetstat) {
  // The format pairs a line of names with a line of values under the same prefix. IpExt comes
  // second and has an extra column in front, so the parser has to find both the block and the
  // columns by name: InOctets is the second name, hence 123456.
  const std::string content =
      "TcpExt: SyncookiesSent SyncookiesRecv\nTcpExt: 0 0\n"
      "IpExt: InNoRoutes InOctets OutOctets\nIpExt: 0 123456 654321\n";
  auto net = procfs::ParseNetstat(content);
  ASSERT_TRUE(net.has_value());
  EXPECT_EQ(net->received, 123456);
  EXPECT_EQ(net->transmitted, 654321);
  // A line of names without its line of values gives no result.
  EXPECT_FALSE(procfs::ParseNetstat("IpExt: InOctets\n").has_value());
}

// Compares the collector's figures before and while one extra thread and one 64 MiB block exist.
// The thread count must rise by exactly 1, so nothing else in the process may start or end a
// thread in between.
TEST(RuntimeCollectorTest, ReportsThreadsAndHeap) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "sanitizers replace the allocator and add threads of their own";
#endif
  RuntimeCollector collector;
  const auto before = collector.Collect();
  // started shows that the worker is running before the second collection, and release keeps it
  // alive until that is done. Both are declared before the worker, so they outlive it.
  std::latch started(1), release(1);
  std::jthread worker([&] {
    started.count_down();
    release.wait();
  });
  started.wait();
  auto block = std::make_unique_for_overwrite<char[]>(64 << 20);  // served by mmap: counted in use
  block[0] = 1;
  const auto during = collector.Collect();
  // Has to happen before the end of the test, where the jthread is joined; a worker still waiting
  // would block that join forever.
  release.count_down();

  EXPECT_EQ(ValueOf(during, "cpp_threads"), ValueOf(before, "cpp_threads") + 1);
  // 64 << 20 is 67108864 bytes. Growth may be larger, because the worker and the first collection
  // can allocate too.
  EXPECT_GE(ValueOf(during, "cpp_heap_in_use_bytes") - ValueOf(before, "cpp_heap_in_use_bytes"), 64 << 20);
  // Memory obtained from the system includes what is in use, so it can be equal but not smaller.
  EXPECT_GE(ValueOf(during, "cpp_heap_sys_bytes"), ValueOf(during, "cpp_heap_in_use_bytes"));
}

}  // namespace
}  // namespace pixtrand::metrics
