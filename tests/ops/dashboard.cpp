/*
 * Parses a dashboard's JSON and works only on the parsed tree: it lists the panels and their
 * queries, looks up template variables, and reports what is wrong with the whole as a list of
 * sentences. Only loading throws; a missing or mistyped part met while listing is skipped, and
 * Problems turns such findings into text. Problems gathers variable names and the texts that may
 * refer to them first, and resolves the references at the end. The free functions at the bottom
 * are small scanners over query and legend strings, and the variable scanner and the substitution
 * share one reference parser, so both accept the same spellings.
 */
#include "dashboard.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace pixtrand::ops {
namespace json = boost::json;

namespace {

// Panel types of current Grafana (the Angular "graph", "singlestat" and
// "table-old" are retired and only migrated on import).
const std::set<std::string, std::less<>> kPanelTypes = {
    "row",   "timeseries", "stat",      "heatmap",  "gauge",    "bargauge",
    "table", "text",       "histogram", "barchart", "piechart",
};

// Variables Grafana defines itself.
const std::set<std::string, std::less<>> kBuiltinVariables = {
    "__rate_interval", "__interval", "__interval_ms", "__range", "__range_s", "__range_ms",
    "__from",          "__to",       "__dashboard",   "__org",   "__user",    "__timeFilter",
};

// The message about panels outside the grid in Problems spells this number out, so the two have to
// change together.
constexpr int kGridColumns = 24;

// A missing key, a value that is no string and an empty string all come back as "", so callers
// test empty() to cover the three cases at once.
std::string str(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The cast matters: std::isalnum is undefined for a negative char, which a byte of UTF-8 text can
// be.
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The panel as the problems name it.
std::string describe(const json::object& p) {
  // Gives, for example, panel 7 "CPU", or panel "CPU" when the id is missing or no integer, so
  // even a panel with a broken id can be named in a problem.
  std::ostringstream out;
  out << "panel ";
  if (const auto* id = p.if_contains("id"); id != nullptr && id->is_int64()) out << id->as_int64() << ' ';
  out << '"' << str(p, "title") << '"';
  return out.str();
}

struct Rect {
  int64_t x, y, w, h;
  // The comparisons are strict, so panels that only share an edge do not overlap: with x=0, w=12
  // beside x=12, w=12 the test 12 < 0 + 12 fails.
  bool overlaps(const Rect& o) const { return x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h; }
};

}  // namespace

// The error_code overload keeps the parser from throwing its own exception type, so malformed text
// and valid JSON that is no object both end in the same runtime_error.
Dashboard::Dashboard(std::string_view text) {
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) throw std::runtime_error("dashboard: not a JSON object: " + ec.message());
  root_ = std::move(v.as_object());
}

Dashboard Dashboard::FromFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("dashboard: cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  return Dashboard(text.str());
}

// Goes one level deep: the panels nested in a panel, as a collapsed row holds them, follow
// directly after their parent. The objects are copies, so changing them does not change the
// dashboard.
std::vector<json::object> Dashboard::Panels() const {
  std::vector<json::object> out;
  const auto* panels = root_.if_contains("panels");
  if (panels == nullptr || !panels->is_array()) return out;
  for (const auto& p : panels->as_array()) {
    if (!p.is_object()) continue;
    out.push_back(p.as_object());
    if (const auto* nested = p.as_object().if_contains("panels"); nested != nullptr && nested->is_array()) {
      for (const auto& n : nested->as_array()) {
        if (n.is_object()) out.push_back(n.as_object());
      }
    }
  }
  return out;
}

std::vector<PanelQuery> Dashboard::Queries() const {
  std::vector<PanelQuery> out;
  for (const auto& p : Panels()) {
    const auto* targets = p.if_contains("targets");
    if (targets == nullptr || !targets->is_array()) continue;
    const auto* id = p.if_contains("id");
    for (const auto& t : targets->as_array()) {
      if (!t.is_object()) continue;
      // A panel without an integer id is recorded with id 0, which Problems rejects as an id;
      // missing strings become empty.
      out.push_back({.panel_id = id != nullptr && id->is_int64() ? static_cast<int>(id->as_int64()) : 0,
                     .panel_title = str(p, "title"),
                     .ref_id = str(t.as_object(), "refId"),
                     .expr = str(t.as_object(), "expr"),
                     .legend = str(t.as_object(), "legendFormat")});
    }
  }
  return out;
}

// The pointer leads into root_, so it holds only while this Dashboard lives and is unchanged. The
// first variable of that name wins, and nullptr means none was found.
const json::object* Dashboard::Variable(std::string_view name) const {
  const auto* templating = root_.if_contains("templating");
  if (templating == nullptr || !templating->is_object()) return nullptr;
  const auto* list = templating->as_object().if_contains("list");
  if (list == nullptr || !list->is_array()) return nullptr;
  for (const auto& v : list->as_array()) {
    if (v.is_object() && str(v.as_object(), "name") == name) return &v.as_object();
  }
  return nullptr;
}

// Checks go on after a finding, so one call reports as much as it can; an empty result means that
// no check objected.
std::vector<std::string> Dashboard::Problems() const {
  std::vector<std::string> problems;
  auto problem = [&](std::string text) { problems.push_back(std::move(text)); };

  for (const char* key : {"title", "uid"}) {
    if (str(root_, key).empty()) problem(std::string("no ") + key);
  }
  const auto* schema = root_.if_contains("schemaVersion");
  if (schema == nullptr || !schema->is_int64()) {
    problem("no schemaVersion");
  } else if (schema->as_int64() < kMinSchemaVersion) {
    problem("schemaVersion " + std::to_string(schema->as_int64()) + " is older than " +
            std::to_string(kMinSchemaVersion));
  }
  const auto* panels = root_.if_contains("panels");
  if (panels == nullptr || !panels->is_array() || panels->as_array().empty()) problem("no panels");

  // Variables, and everything a reference may name.
  std::set<std::string, std::less<>> defined(kBuiltinVariables.begin(), kBuiltinVariables.end());
  std::vector<std::pair<std::string, std::string>> texts;  // (where, text) to check references in
  const auto* templating = root_.if_contains("templating");
  const auto* list = templating != nullptr && templating->is_object()
                         ? templating->as_object().if_contains("list")
                         : nullptr;
  if (list == nullptr || !list->is_array()) {
    problem("no templating.list");
  } else {
    for (const auto& v : list->as_array()) {
      const std::string name = v.is_object() ? str(v.as_object(), "name") : "";
      // An entry that is no object has an empty name, so the short circuit keeps as_object() from
      // being called on it.
      if (name.empty() || str(v.as_object(), "type").empty()) {
        problem("a variable without name or type");
        continue;
      }
      // The set already holds the built-in names, so a variable that reuses one of those is
      // reported here too.
      if (!defined.insert(name).second) problem("variable \"" + name + "\" defined twice");
      texts.emplace_back("variable \"" + name + "\"", str(v.as_object(), "definition"));
      if (const auto* q = v.as_object().if_contains("query"); q != nullptr) {
        texts.emplace_back("variable \"" + name + "\"",
                           q->is_string() ? std::string(q->as_string()) : str(q->as_object(), "query"));
      }
    }
  }

  std::set<int64_t> ids;
  // Holds only rectangles that passed the range checks, so a panel with a bad gridPos does not
  // cause overlap reports as well. Each panel is compared with those before it, which names an
  // overlapping pair once.
  std::vector<std::pair<Rect, std::string>> placed;
  for (const auto& p : Panels()) {
    const std::string who = describe(p);
    const std::string type = str(p, "type");
    if (str(p, "title").empty()) problem(who + ": no title");
    if (!kPanelTypes.contains(type)) problem(who + ": panel type \"" + type + "\" is not a current one");

    const auto* id = p.if_contains("id");
    if (id == nullptr || !id->is_int64() || id->as_int64() <= 0) {
      problem(who + ": no positive id");
    } else if (!ids.insert(id->as_int64()).second) {
      problem(who + ": id " + std::to_string(id->as_int64()) + " used twice");
    }

    const auto* grid = p.if_contains("gridPos");
    Rect r{};
    bool grid_ok = grid != nullptr && grid->is_object();
    if (grid_ok) {
      const auto& g = grid->as_object();
      for (auto [key, field] : {std::pair{"x", &r.x}, {"y", &r.y}, {"w", &r.w}, {"h", &r.h}}) {
        const auto* v = g.if_contains(key);
        if (v == nullptr || !v->is_int64()) {
          grid_ok = false;
        } else {
          *field = v->as_int64();
        }
      }
    }
    if (!grid_ok) {
      // A panel may end exactly at the right border: x=12, w=12 gives 24 and passes, x=13, w=12
      // gives 25 and is reported.
      problem(who + ": gridPos needs integer x, y, w and h");
    } else if (r.x < 0 || r.y < 0 || r.w < 1 || r.h < 1 || r.x + r.w > kGridColumns) {
      problem(who + ": gridPos outside the 24 columns");
    } else {
      for (const auto& [other, name] : placed) {
        if (r.overlaps(other)) problem(who + ": gridPos overlaps " + name);
      }
      placed.emplace_back(r, who);
    }

    texts.emplace_back(who + " title", str(p, "title"));
    texts.emplace_back(who + " description", str(p, "description"));
    // A row's title and description are still checked for references, but it needs neither a data
    // source nor a query.
    if (type == "row") continue;

    // Compared as a whole value: the order of the keys does not matter, but an extra key or a
    // fixed uid makes it differ. The panel must have it, while a query may leave it out.
    const json::value want_ds = {{"type", "prometheus"}, {"uid", "${datasource}"}};
    const auto* ds = p.if_contains("datasource");
    if (ds == nullptr || *ds != want_ds) problem(who + ": data source is not ${datasource}");
    const auto* targets = p.if_contains("targets");
    if (targets == nullptr || !targets->is_array() || targets->as_array().empty()) {
      problem(who + ": no query");
      continue;
    }
    // Starts afresh for each panel, so refId "A" may occur in many panels but only once within
    // one.
    std::set<std::string> refs;
    for (const auto& t : targets->as_array()) {
      if (!t.is_object()) {
        problem(who + ": a query that is no object");
        continue;
      }
      const auto& target = t.as_object();
      const std::string ref = str(target, "refId");
      if (ref.empty() || !refs.insert(ref).second)
        problem(who + ": refId \"" + ref + "\" missing or used twice");
      if (str(target, "expr").empty()) problem(who + " query " + ref + ": no expr");
      if (const auto* tds = target.if_contains("datasource"); tds != nullptr && *tds != want_ds) {
        problem(who + " query " + ref + ": data source is not ${datasource}");
      }
      texts.emplace_back(who + " query " + ref, str(target, "expr"));
      texts.emplace_back(who + " query " + ref + " legend", str(target, "legendFormat"));
    }
  }

  // Runs last because a text may name a variable that stands later in the list.
  for (const auto& [where, text] : texts) {
    for (const auto& name : VariablesIn(text)) {
      if (!defined.contains(name)) problem(where + ": variable $" + name + " is not defined");
    }
  }
  return problems;
}

namespace {

// A reference at text[at] (which is '$' or '['): its name and length, or
// an empty name.
std::pair<std::string, size_t> referenceAt(std::string_view text, size_t at) {
  // A single '[' falls through to the test for '$' below and yields no name, so a range such as
  // [5m] is not taken for a reference.
  if (text.substr(at).starts_with("[[")) {
    const auto end = text.find("]]", at + 2);
    if (end == std::string_view::npos) return {};
    const std::string_view inner = text.substr(at + 2, end - at - 2);
    const std::string_view name = inner.substr(0, inner.find(':'));
    if (name.empty() || !std::all_of(name.begin(), name.end(), isNameChar)) return {};
    return {std::string(name), end + 2 - at};
  }
  if (text[at] != '$' || at + 1 >= text.size()) return {};
  if (text[at + 1] == '{') {
    const auto end = text.find('}', at + 2);
    if (end == std::string_view::npos) return {};
    const std::string_view inner = text.substr(at + 2, end - at - 2);
    // The name ends at the first ':' or '.'. An absent separator gives npos, the largest value, so
    // min picks the other one, or the whole inner text if both are absent. For "${host:regex}" at
    // 0, end is 12, the name is "host" and the length 13.
    const std::string_view name = inner.substr(0, std::min(inner.find(':'), inner.find('.')));
    if (name.empty() || !std::all_of(name.begin(), name.end(), isNameChar)) return {};
    return {std::string(name), end + 1 - at};
  }
  size_t end = at + 1;
  while (end < text.size() && isNameChar(text[end])) ++end;
  if (end == at + 1) return {};
  return {std::string(text.substr(at + 1, end - at - 1)), end - at};
}

}  // namespace

// Names come in order of appearance and repeat if the text repeats them.
std::vector<std::string> VariablesIn(std::string_view text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$' && text[i] != '[') continue;
    auto [name, length] = referenceAt(text, i);
    if (name.empty()) continue;
    out.push_back(std::move(name));
    // One less than the length, since the loop adds one itself: in "$a$b" the first reference has
    // length 2, i becomes 1 and the next round starts at the second '$'.
    i += length - 1;
  }
  return out;
}

// A reference without a value stays as written, since its characters are copied one by one.
// Inserted values are not scanned again, and a format such as ":regex" is dropped with the
// reference: "x[$w]" with w=5m gives "x[5m]".
std::string Substitute(std::string_view text, const std::map<std::string, std::string>& values) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '$' || text[i] == '[') {
      auto [name, length] = referenceAt(text, i);
      if (const auto it = values.find(name); !name.empty() && it != values.end()) {
        out += it->second;
        i += length - 1;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::vector<std::string> LegendLabels(std::string_view legend) {
  std::vector<std::string> out;
  for (size_t at = legend.find("{{"); at != std::string_view::npos; at = legend.find("{{", at + 2)) {
    const auto end = legend.find("}}", at + 2);
    // Without a closing "}}" from here on, no later "{{" can be closed either, so the search ends.
    if (end == std::string_view::npos) break;
    std::string_view name = legend.substr(at + 2, end - at - 2);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    out.emplace_back(name);
  }
  return out;
}

// Picks out words with a colon, the mark of recorded series: sum(job:req:rate5m{a="x:y"}[5m:1m])
// gives only job:req:rate5m, because literals and brackets are skipped whole. Repeated names are
// kept.
std::vector<std::string> RecordedSeriesIn(std::string_view expr) {
  std::vector<std::string> out;
  for (size_t i = 0; i < expr.size();) {
    const char c = expr[i];
    if (c == '"' || c == '\'' || c == '`') {  // a string literal: skip it
      size_t end = i + 1;
      while (end < expr.size() && expr[end] != c) end += expr[end] == '\\' ? 2 : 1;
      // An unclosed literal, or a backslash as the last character, leaves i past the end, which
      // simply ends the loop.
      i = end + 1;
    } else if (c == '[') {  // a range or subquery: durations, no names
      const auto end = expr.find(']', i);
      i = end == std::string_view::npos ? expr.size() : end + 1;
    } else if (isNameChar(c) || c == ':') {
      size_t end = i;
      while (end < expr.size() && (isNameChar(expr[end]) || expr[end] == ':')) ++end;
      const std::string_view word = expr.substr(i, end - i);
      if (word.find(':') != std::string_view::npos &&
          std::isdigit(static_cast<unsigned char>(word[0])) == 0) {
        out.emplace_back(word);
      }
      i = end;
    } else {
      ++i;
    }
  }
  return out;
}

}  // namespace pixtrand::ops
