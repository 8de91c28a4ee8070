// The operations files checked without running anything: the Grafana
// dashboard's structure (and that the checks find each kind of fault), the
// alert and recording rules against the dashboard and their unit tests, and
// the Kubernetes scrape annotations against the port and path the server
// serves its metrics on. Prometheus itself runs in prometheus_e2e_test.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <set>

#include "dashboard.h"

namespace pixtrand::ops {
namespace {

const std::string kSource = PIXTRAND_SOURCE_DIR;
const std::string kDashboard = kSource + "/deploy/grafana/pixtrand.json";
const std::string kRules = kSource + "/deploy/prometheus/pixtrand-rules.yaml";
const std::string kRulesTest = kSource + "/tests/ops/pixtrand-rules_test.yaml";
const std::string kDeployment = kSource + "/deploy/kubernetes/deployment.yaml";

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(DashboardFile, IsSoundForGrafana) {
  const Dashboard d = Dashboard::FromFile(kDashboard);
  EXPECT_EQ(joined(d.Problems()), "");
  EXPECT_GE(d.Queries().size(), 20u);

  // The data source is chosen on import: a variable of the Prometheus data
  // sources, which every panel and the instance variable use.
  const auto* ds = d.Variable("datasource");
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(ds->at("type"), "datasource");
  EXPECT_EQ(ds->at("query"), "prometheus");

  // The instances: every server that exposes its build information,
  // several at once.
  const auto* instance = d.Variable("instance");
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(instance->at("type"), "query");
  EXPECT_EQ(instance->at("datasource"),
            (boost::json::value{{"type", "prometheus"}, {"uid", "${datasource}"}}));
  EXPECT_EQ(instance->at("query").at("query"), "label_values(pixtrand_build_info, instance)");
  EXPECT_EQ(instance->at("multi"), true);
  EXPECT_EQ(instance->at("includeAll"), true);
  // "All" must stay the list of the instances found: a custom ".*" would
  // take in other services' series of the same common names.
  EXPECT_EQ(instance->if_contains("allValue"), nullptr);

  for (const auto& q : d.Queries()) {
    SCOPED_TRACE(q.panel_title + " " + q.ref_id);
    EXPECT_NE(q.expr.find("instance=~\"$instance\""), std::string::npos) << q.expr;
  }
}

// Each fault the structure checks exist for, in an otherwise sound
// dashboard.
TEST(DashboardFile, ChecksFindEachFault) {
  const std::string vars = R"J("templating": {"list": [
      {"name": "datasource", "type": "datasource", "query": "prometheus"},
      {"name": "instance", "type": "query", "query": {"query": "label_values(up, instance)"}}]})J";
  auto panel = [](int id, int x, int y, std::string expr, std::string type = "timeseries",
                  std::string ds = R"J({"type": "prometheus", "uid": "${datasource}"})J") {
    return R"J({"id": )J" + std::to_string(id) + R"J(, "type": ")J" + type + R"J(", "title": "p)J" +
           std::to_string(id) + R"J(", "datasource": )J" + ds + R"J(, "gridPos": {"x": )J" +
           std::to_string(x) + R"J(, "y": )J" + std::to_string(y) +
           R"J(, "w": 12, "h": 8}, "targets": [{"refId": "A", "expr": ")J" + expr + R"J("}]})J";
  };
  auto dashboard = [&](std::string panels, int schema = 39) {
    return R"J({"title": "t", "uid": "u", "schemaVersion": )J" + std::to_string(schema) +
           R"J(, "panels": [)J" + panels + "], " + vars + "}";
  };
  const std::string ok1 = panel(1, 0, 0, "up{instance=~\\\"$instance\\\"}");
  const std::string ok2 = panel(2, 12, 0, "rate(x[$__rate_interval])");
  ASSERT_EQ(joined(Dashboard(dashboard(ok1 + "," + ok2)).Problems()), "");

  struct Case {
    std::string name, json, want;
  };
  const std::vector<Case> cases = {
      {"old schema", dashboard(ok1, 27), "schemaVersion 27 is older than 39"},
      {"id twice", dashboard(ok1 + "," + panel(1, 12, 0, "up")), "panel 1 \"p1\": id 1 used twice"},
      {"overlap", dashboard(ok1 + "," + panel(2, 6, 4, "up")),
       "panel 2 \"p2\": gridPos overlaps panel 1 \"p1\""},
      {"too wide", dashboard(panel(1, 18, 0, "up")), "panel 1 \"p1\": gridPos outside the 24 columns"},
      {"undefined variable", dashboard(panel(1, 0, 0, "up{job=\\\"$job\\\"}")),
       "panel 1 \"p1\" query A: variable $job is not defined"},
      {"retired type", dashboard(panel(1, 0, 0, "up", "graph")),
       "panel 1 \"p1\": panel type \"graph\" is not a current one"},
      {"fixed data source",
       dashboard(panel(1, 0, 0, "up", "timeseries", R"J({"type": "prometheus", "uid": "abc"})J")),
       "panel 1 \"p1\": data source is not ${datasource}"},
      {"no query",
       dashboard(R"J({"id": 1, "type": "stat", "title": "s", "gridPos": {"x": 0, "y": 0, "w": 6, "h": 4},
                     "datasource": {"type": "prometheus", "uid": "${datasource}"}, "targets": []})J"),
       "panel 1 \"s\": no query"},
      {"empty expr", dashboard(panel(1, 0, 0, "")), "panel 1 \"p1\" query A: no expr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto problems = Dashboard(c.json).Problems();
    EXPECT_EQ(problems, std::vector<std::string>{c.want}) << joined(problems);
  }
}

TEST(DashboardFile, VariableReferencesAndSubstitution) {
  EXPECT_EQ(VariablesIn("a{i=~\"$instance\"}[$__rate_interval] ${ds} ${x:regex} [[old]] $ 5$"),
            (std::vector<std::string>{"instance", "__rate_interval", "ds", "x", "old"}));
  EXPECT_EQ(Substitute("rate(x{i=~\"$instance\"}[$__rate_interval]) $other",
                       {{"instance", "a|b"}, {"__rate_interval", "4s"}}),
            "rate(x{i=~\"a|b\"}[4s]) $other");
  EXPECT_EQ(LegendLabels("p95 {{path}} {{ status_code }}"),
            (std::vector<std::string>{"path", "status_code"}));
  EXPECT_EQ(RecordedSeriesIn("max by (instance) (a:b:rate5m{path=\"GET /x:y\"}) / c[5m:1m] + d_e"),
            std::vector<std::string>{"a:b:rate5m"});
}

// The rules and the dashboard agree: every series the dashboard reads from
// a recording rule is recorded, and every recording rule serves the
// dashboard or an alert (else it only costs storage).
TEST(RulesFile, RecordingRulesServeTheDashboardAndTheAlerts) {
  const YAML::Node rules = YAML::LoadFile(kRules);
  std::set<std::string> recorded, used;
  for (const auto& group : rules["groups"]) {
    for (const auto& rule : group["rules"]) {
      if (rule["record"]) recorded.insert(rule["record"].as<std::string>());
      for (auto& name : RecordedSeriesIn(rule["expr"].as<std::string>())) used.insert(name);
    }
  }
  ASSERT_FALSE(recorded.empty());
  const Dashboard d = Dashboard::FromFile(kDashboard);
  std::set<std::string> on_dashboard;
  for (const auto& q : d.Queries()) {
    for (auto& name : RecordedSeriesIn(q.expr)) {
      SCOPED_TRACE(q.panel_title);
      EXPECT_TRUE(recorded.contains(name)) << name << " is not recorded by " << kRules;
      on_dashboard.insert(name);
      used.insert(name);
    }
  }
  EXPECT_FALSE(on_dashboard.empty());
  for (const auto& name : recorded) EXPECT_TRUE(used.contains(name)) << name << " is used nowhere";
}

// Every alert tells the operator what to do, and its unit tests show it
// firing (with exactly these labels and annotations) and staying quiet.
TEST(RulesFile, EveryAlertHasRunbookAndFiringAndQuietTests) {
  const YAML::Node rules = YAML::LoadFile(kRules);
  const YAML::Node tests = YAML::LoadFile(kRulesTest);
  std::set<std::string> fires, quiet;
  for (const auto& test : tests["tests"]) {
    for (const auto& check : test["alert_rule_test"]) {
      const auto name = check["alertname"].as<std::string>();
      (check["exp_alerts"].size() > 0 ? fires : quiet).insert(name);
    }
  }
  int alerts = 0;
  for (const auto& group : rules["groups"]) {
    for (const auto& rule : group["rules"]) {
      if (!rule["alert"]) continue;
      ++alerts;
      const auto name = rule["alert"].as<std::string>();
      SCOPED_TRACE(name);
      EXPECT_TRUE(name.starts_with("Pixtrand"));
      EXPECT_TRUE(rule["labels"]["severity"].IsDefined());
      for (const char* key : {"summary", "description", "runbook"}) {
        EXPECT_TRUE(rule["annotations"][key].IsDefined() &&
                    !rule["annotations"][key].as<std::string>().empty())
            << key;
      }
      EXPECT_TRUE(fires.contains(name)) << "no unit test where it fires";
      EXPECT_TRUE(quiet.contains(name)) << "no unit test where it stays quiet";
    }
  }
  EXPECT_EQ(alerts, 5);
}

// Prometheus finds the pods through their annotations: they must name the
// port the server listens on and the path of its metrics.
TEST(KubernetesFile, ScrapeAnnotationsPointAtTheMetrics) {
  const YAML::Node deployment = YAML::LoadFile(kDeployment);
  const YAML::Node pod = deployment["spec"]["template"];
  const YAML::Node annotations = pod["metadata"]["annotations"];
  EXPECT_EQ(annotations["prometheus.io/scrape"].as<std::string>(), "true");
  EXPECT_EQ(annotations["prometheus.io/path"].as<std::string>(), "/metrics");
  int http_port = 0;
  for (const auto& container : pod["spec"]["containers"]) {
    if (container["name"].as<std::string>() != "pixtrand") continue;
    for (const auto& port : container["ports"]) {
      if (port["name"].as<std::string>() == "http") http_port = port["containerPort"].as<int>();
    }
  }
  EXPECT_EQ(http_port, 8081);
  EXPECT_EQ(annotations["prometheus.io/port"].as<std::string>(), std::to_string(http_port));
}

}  // namespace
}  // namespace pixtrand::ops
