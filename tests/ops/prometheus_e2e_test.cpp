// The Grafana dashboard and the Prometheus rules against a real Prometheus:
// Prometheus (the Debian package) runs on 127.0.0.1, scrapes a real
// `pixtrand server` every second and evaluates deploy/prometheus's rules
// every second, while the server renders pages the test serves with the real
// Chromium: successful PNG and PDF renders, a CSV export, a render refused by
// the admission limiter (429) and one that fails (500). Then every query of
// every panel of deploy/grafana/pixtrand.json, with the dashboard's
// variables filled in as Grafana fills them, must parse and return data
// over the time of the test: a panel whose query returns nothing, or only
// NaN, fails. The legends must name labels the series carry, every rule
// must evaluate without error, the instance variable must list the server,
// and a query for another instance must return nothing.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/testing/eventually.h"
#include "dashboard.h"
#include "fixture_server.h"
#include "process.h"
#include "render_server.h"

using namespace std::chrono_literals;

namespace pixtrand::ops {
namespace {

namespace json = boost::json;
using base::testing::Eventually;
using e2e::QueryEscape;

const std::string kSource = PIXTRAND_SOURCE_DIR;
const std::string kRules = kSource + "/deploy/prometheus/pixtrand-rules.yaml";

// Seconds since the epoch, as Prometheus's API takes them.
double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Prometheus on a free port of 127.0.0.1, scraping one target every second
// as the job "pixtrand" and evaluating the rules file every second, with its
// storage in a temporary directory. Killed by the destructor.
class Prometheus {
 public:
  explicit Prometheus(const std::string& target) : port(e2e::FreePort()) {
    const std::string config = dir.path() + "/prometheus.yml";
    std::ofstream(config) << "global:\n"
                             "  scrape_interval: 1s\n"
                             "  scrape_timeout: 1s\n"
                             "  evaluation_interval: 1s\n"
                             "rule_files:\n"
                             "  - "
                          << kRules
                          << "\n"
                             "scrape_configs:\n"
                             "  - job_name: pixtrand\n"
                             "    static_configs:\n"
                             "      - targets: ['"
                          << target << "']\n";
    proc = std::make_unique<e2e::Process>(std::vector<std::string>{
        PROMETHEUS_EXECUTABLE, "--config.file=" + config, "--storage.tsdb.path=" + dir.path() + "/data",
        "--web.listen-address=127.0.0.1:" + std::to_string(port), "--storage.tsdb.retention.time=1d"});
  }

  bool Ready() { return proc->WaitForOutput("Server is ready to receive web requests", 60s); }

  // The "data" of the API's answer to GET target; nullopt with the reason
  // in error when the answer is not a success.
  std::optional<json::value> API(const std::string& target, std::string* error = nullptr) {
    (void)proc->Output();  // keeps the pipe of Prometheus's log from filling up
    e2e::RawConn conn(static_cast<uint16_t>(port), 30s);
    const auto reply = conn.Get(target);
    std::string why;
    if (!reply) {
      why = "no answer";
    } else {
      json::error_code ec;
      const json::value body = json::parse(reply->body(), ec);
      if (!ec && body.is_object() && body.as_object().if_contains("status") != nullptr &&
          body.at("status") == "success") {
        return body.at("data");
      }
      why = std::to_string(reply->result_int()) + " " + reply->body();
    }
    if (error != nullptr) *error = why;
    return std::nullopt;
  }

  // An instant query's value (the first series'), or NaN.
  double Value(const std::string& query) {
    const auto data = API("/api/v1/query?query=" + QueryEscape(query));
    if (!data || data->at("result").as_array().empty()) return NAN;
    return std::stod(std::string(data->at("result").at(0).at("value").at(1).as_string()));
  }

  e2e::TempDir dir;
  int port;
  std::unique_ptr<e2e::Process> proc;
};

// What a range query returned: its series with their labels, and whether
// any value is a number (not NaN or infinite).
struct RangeResult {
  bool ok = false;
  std::string error;
  std::vector<json::object> labels;
  bool any_finite = false;
};

RangeResult queryRange(Prometheus& prom, const std::string& expr, double start, double end) {
  RangeResult out;
  std::ostringstream target;
  target.precision(15);
  target << "/api/v1/query_range?query=" << QueryEscape(expr) << "&start=" << start << "&end=" << end
         << "&step=1";
  const auto data = prom.API(target.str(), &out.error);
  if (!data) return out;
  out.ok = true;
  for (const auto& series : data->at("result").as_array()) {
    out.labels.push_back(series.at("metric").as_object());
    for (const auto& point : series.at("values").as_array()) {
      if (std::isfinite(std::strtod(point.at(1).as_string().c_str(), nullptr))) out.any_finite = true;
    }
  }
  return out;
}

// The instance as Grafana writes a value of a multi-value variable into a
// regular expression: special characters escaped for the regex and again
// for the PromQL string.
std::string regexValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (std::string_view("\\$^*{}[]'+?.()|").find(c) != std::string_view::npos) out += "\\\\";
    out += c;
  }
  return out;
}

class PrometheusE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pages = new fixtures::FixtureServer();
    // Two renders at a time; the limiter's memory check (which sets the slot
    // gauges) for the second. A render alone is always admitted: the check
    // reads the machine's free memory, which a full page cache keeps low.
    render = new e2e::RenderServer({"--rate-limit.min-limit=1", "--rate-limit.max-limit=2"});
    ASSERT_TRUE(render->server->Started()) << render->server->proc->Output();
    instance = "127.0.0.1:" + std::to_string(render->server->port);
    prom = new Prometheus(instance);
    ASSERT_TRUE(prom->Ready()) << prom->proc->Output();
    ASSERT_TRUE(Eventually([] { return prom->Value("up{job=\"pixtrand\"}") == 1; }, 60s))
        << prom->proc->Output();
    start = unixNow() - 2;

    Workload();

    // Until Prometheus has scraped and evaluated the rules twice more after
    // the last answer.
    const double done = unixNow();
    EXPECT_TRUE(Eventually(
        [&] {
          return prom->Value("timestamp(pixtrand_build_info{job=\"pixtrand\"})") > done + 2 &&
                 prom->Value("timestamp(instance:http_server_errors:ratio_rate5m)") > done + 2;
        },
        60s))
        << prom->proc->Output();
    end = unixNow();
    ready = true;
  }

  // Every kind of answer the dashboard shows, each seen by several scrapes.
  static void Workload() {
    auto page = [](std::string_view target) { return QueryEscape(pages->URL(target)); };
    auto expectStatus = [](const std::string& target, int status) {
      SCOPED_TRACE(target);
      const auto reply = render->Get(target);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->result_int(), status) << reply->body() << render->server->proc->Output();
    };
    expectStatus("/render?encoding=png&width=800&height=600&url=" + page("/dashboard.html?panels=2"), 200);
    expectStatus("/render?url=" + page("/pdf.html?pages=1"), 200);
    expectStatus("/render/csv?url=" + page("/csv.html"), 200);
    expectStatus("/render?encoding=png&url=" + QueryEscape("http://pixtrand-e2e.invalid/"), 500);
    {
      // A render that runs for seconds; meanwhile a second one meets the
      // memory check and runs as well, or is refused when the machine's free
      // memory is short; with two running, the limiter refuses the next.
      const std::string busy = "/render?encoding=png&height=600&url=" + page("/busy.html?ms=4000");
      std::optional<api::testing::Reply> first, second;
      std::atomic<bool> second_done = false;
      std::jthread a([&] { first = render->Get(busy); });
      EXPECT_TRUE(Eventually([] { return render->Metric("http_requests_in_flight") == 1; }, 60s));
      std::jthread b([&] {
        second = render->Get(busy);
        second_done = true;
      });
      EXPECT_TRUE(Eventually(
          [&] { return second_done || render->Metric("http_requests_in_flight") == 2; }, 60s));
      if (!second_done) expectStatus("/render?encoding=png&url=" + page("/static.html"), 429);
      a.join();
      b.join();
      ASSERT_TRUE(first);
      EXPECT_EQ(first->result_int(), 200) << first->body();
      ASSERT_TRUE(second);
      EXPECT_TRUE(second->result_int() == 200 || second->result_int() == 429) << second->body();
      EXPECT_GE(render->Metric("http_rate_limiter_requests_total", {"result=\"rejected\""}), 1);
    }
    expectStatus("/render?encoding=png&width=800&height=600&url=" + page("/dashboard.html?panels=4"), 200);
    expectStatus("/healthz", 200);
  }

  static void TearDownTestSuite() {
    delete prom;
    delete render;
    delete pages;
    prom = nullptr;
    render = nullptr;
    pages = nullptr;
  }

  // The dashboard's variables as Grafana fills them: the instance (one
  // selected, as a multi-value variable writes it) and the rate window of a
  // data source whose scrape interval is set to 1s (4 scrape intervals).
  static std::map<std::string, std::string> variables(const std::string& instance_value) {
    return {{"instance", instance_value},
            {"__rate_interval", "4s"},
            {"__interval", "1s"},
            {"__range", std::to_string(static_cast<int>(end - start)) + "s"}};
  }

  static fixtures::FixtureServer* pages;
  static e2e::RenderServer* render;
  static Prometheus* prom;
  static std::string instance;
  static double start, end;
  static bool ready;
};
fixtures::FixtureServer* PrometheusE2E::pages = nullptr;
e2e::RenderServer* PrometheusE2E::render = nullptr;
Prometheus* PrometheusE2E::prom = nullptr;
std::string PrometheusE2E::instance;
double PrometheusE2E::start = 0;
double PrometheusE2E::end = 0;
bool PrometheusE2E::ready = false;

TEST_F(PrometheusE2E, EveryPanelQueryReturnsData) {
  ASSERT_TRUE(ready);
  const Dashboard dashboard = Dashboard::FromFile(kSource + "/deploy/grafana/pixtrand.json");
  const auto queries = dashboard.Queries();
  ASSERT_FALSE(queries.empty());
  // One instance selected, and "All" (the list of every instance found).
  for (const std::string& value : {regexValue(instance), "(" + regexValue(instance) + ")"}) {
    for (const auto& q : queries) {
      const std::string expr = Substitute(q.expr, variables(value));
      SCOPED_TRACE("panel " + std::to_string(q.panel_id) + " \"" + q.panel_title + "\" query " + q.ref_id +
                   ": " + expr);
      ASSERT_TRUE(VariablesIn(expr).empty());
      const RangeResult r = queryRange(*prom, expr, start, end);
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_FALSE(r.labels.empty()) << "no series";
      EXPECT_TRUE(r.any_finite) << "no value that is a number";
      for (const auto& label : LegendLabels(q.legend)) {
        for (const auto& series : r.labels) {
          EXPECT_NE(series.if_contains(label), nullptr)
              << "the legend names " << label << ", which a series lacks: " << json::serialize(series);
        }
      }
    }
  }
}

// The check above can fail: a query of a name the server does not expose
// returns nothing, and one that does not parse is refused.
TEST_F(PrometheusE2E, TheDataCheckFailsWithoutData) {
  ASSERT_TRUE(ready);
  const RangeResult none = queryRange(*prom, "rate(http_request_durations_count[4s])", start, end);
  EXPECT_TRUE(none.ok) << none.error;
  EXPECT_TRUE(none.labels.empty());
  EXPECT_FALSE(none.any_finite);
  const RangeResult broken = queryRange(*prom, "sum by (path (up)", start, end);
  EXPECT_FALSE(broken.ok);
  EXPECT_NE(broken.error.find("parse error"), std::string::npos) << broken.error;
}

// Every query selects the chosen instances: for an instance that does not
// exist, none returns anything.
TEST_F(PrometheusE2E, QueriesOfAnotherInstanceReturnNothing) {
  ASSERT_TRUE(ready);
  const Dashboard dashboard = Dashboard::FromFile(kSource + "/deploy/grafana/pixtrand.json");
  for (const auto& q : dashboard.Queries()) {
    const std::string expr = Substitute(q.expr, variables(regexValue("127.0.0.1:1")));
    SCOPED_TRACE("panel \"" + q.panel_title + "\" query " + q.ref_id + ": " + expr);
    const RangeResult r = queryRange(*prom, expr, start, end);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.labels.empty());
  }
}

// The instance variable's query (label_values of the build information)
// lists the server.
TEST_F(PrometheusE2E, InstanceVariableListsTheServer) {
  ASSERT_TRUE(ready);
  const auto data = prom->API("/api/v1/label/instance/values?match%5B%5D=pixtrand_build_info");
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, (json::value{json::string(instance)})) << json::serialize(*data);
}

// Prometheus loaded every rule of the file and evaluates each without error.
TEST_F(PrometheusE2E, EveryRuleEvaluates) {
  ASSERT_TRUE(ready);
  size_t in_file = 0;
  for (const auto& group : YAML::LoadFile(kRules)["groups"]) in_file += group["rules"].size();
  const auto data = prom->API("/api/v1/rules");
  ASSERT_TRUE(data);
  size_t loaded = 0;
  for (const auto& group : data->at("groups").as_array()) {
    for (const auto& rule : group.at("rules").as_array()) {
      ++loaded;
      SCOPED_TRACE(json::serialize(rule));
      EXPECT_EQ(rule.at("health"), "ok");
      // Nothing is wrong with this server: no alert fires (the 5xx share
      // may be pending, but for less than its 10 minutes).
      if (rule.at("type") == "alerting") {
        EXPECT_NE(rule.at("state"), "firing");
      }
    }
  }
  EXPECT_EQ(loaded, in_file);
  EXPECT_GT(in_file, 0u);
}

}  // namespace
}  // namespace pixtrand::ops
