// Test helper: the Grafana dashboard that deploy/grafana ships, read from
// its JSON as the tests need it: the panels (those nested in rows too), the
// queries they send, the template variables, the checks of the dashboard's
// structure that Grafana relies on when it imports it, and the substitution
// of variables into a query as Grafana does before it asks Prometheus.
// Plain values; used from one test thread.
#pragma once

#include <boost/json.hpp>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pixtrand::ops {

// One query of one panel.
struct PanelQuery {
  int panel_id = 0;
  std::string panel_title;
  std::string ref_id;
  std::string expr;
  std::string legend;  // legendFormat, "" when none
};

class Dashboard {
 public:
  // Throws std::runtime_error when the text is no JSON object.
  explicit Dashboard(std::string_view json);
  static Dashboard FromFile(const std::string& path);

  // Every panel, rows first and each row's nested panels after it, in the
  // order of the file.
  std::vector<boost::json::object> Panels() const;
  std::vector<PanelQuery> Queries() const;
  // The template variable of that name, or nullptr.
  const boost::json::object* Variable(std::string_view name) const;
  const boost::json::object& Root() const { return root_; }

  // What Grafana would trip over, one line each; empty when the dashboard
  // is sound: the top-level fields and a schema version of a recent
  // Grafana; variables with unique names; for every panel a unique id, a
  // grid position inside the 24 columns that overlaps no other panel, a
  // current panel type, the data source variable as its data source and at
  // least one query, each with a unique refId and an expression; and every
  // variable that a query, legend, title or variable query names defined
  // (or one of Grafana's built-in ones).
  std::vector<std::string> Problems() const;

 private:
  boost::json::object root_;
};

// The schema version of the dashboards Grafana 10.4 and 11 write; older
// ones are migrated on import, which changes what is shipped.
inline constexpr int kMinSchemaVersion = 39;

// The names of the variables the text refers to ($name, ${name},
// ${name:format}, [[name]]), in order, repeats kept.
std::vector<std::string> VariablesIn(std::string_view text);

// The text with each variable reference replaced by its value from values;
// references without a value are left as they are.
std::string Substitute(std::string_view text, const std::map<std::string, std::string>& values);

// The labels a legend format shows ({{label}}), in order.
std::vector<std::string> LegendLabels(std::string_view legend);

// The names of recorded series (names with a colon) the expression reads.
std::vector<std::string> RecordedSeriesIn(std::string_view expr);

}  // namespace pixtrand::ops
