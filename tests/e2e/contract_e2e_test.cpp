// The HTTP API against its description: api/openapi.yaml is read as a
// document, one request per documented status of every served route goes to
// the real `pixtrand` binary, and each reply must match what the document
// says of that status: the media type, the body against the schema (const,
// enum, pattern, oneOf, JSON properties), and every documented header
// (required, const, pattern). A status the document lists without a request
// here, or a schema keyword this checker does not know, fails the test, so
// the description and the server cannot drift apart unnoticed.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <boost/json/parse.hpp>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fixture_server.h"
#include "process.h"

namespace pixtrand::e2e {
namespace {

using api::testing::HeaderOf;
using api::testing::Reply;

// The routes the server serves; every documented status of each needs a case.
const std::set<std::string> kServedRoutes = {"/",       "/healthz",        "/metrics",   "/version",
                                             "/render", "/render/version", "/render/csv"};

// Documented statuses that no request from outside can bring about.
const std::map<std::string, std::string> kUnreachable = {
    {"/metrics 500", "gathering the registry's own collectors does not fail"},
};

// Servers with different settings, started on first use.
// kNoSlots: the limiter counts no memory slot for even one browser.
enum class ServerSetup { kDefault, kMissingBrowser, kNoSlots };

// One request and the documented status it must bring about. Route and status joined by a space,
// as in "/render 400", form the key that the test marks as covered. Several cases may share a key:
// "/render 400" has five, each wrong in another parameter.
struct Case {
  std::string route;   // the path in the document ("x-router" for the router's own replies)
  std::string status;  // the documented status
  std::string method = "GET";
  std::string target;  // the request target sent
  std::vector<std::pair<std::string, std::string>> headers = {};
  ServerSetup setup = ServerSetup::kDefault;
  std::string body_regex = "";  // what this case in particular must answer, beyond the schema
};

// The same text is given to the servers at start and sent by the cases that must get past the
// token check, so both sides change together.
const std::string kToken = "contract-token";

// The requests; page is a quick page to render, slow one that never loads,
// csv one that downloads a CSV file (all as query values).
std::vector<Case> Cases(const std::string& page, const std::string& slow, const std::string& csv) {
  // Left out, or replaced by another value, in the cases that document 401. The routes outside
  // /render and /render/csv are asked without it.
  const std::vector<std::pair<std::string, std::string>> token = {{"X-Auth-Token", kToken}};
  // Members not named keep the defaults of Case: a GET without headers to the default server. The
  // three page arguments are pasted straight after "url=", so they must come in query-escaped; a
  // bare & in one would start a new parameter.
  return {
      {.route = "/", .status = "200", .target = "/"},
      {.route = "/", .status = "200", .target = "/nowhere/else"},
      {.route = "/healthz", .status = "200", .target = "/healthz"},
      {.route = "/metrics",
       .status = "200",
       .target = "/metrics",
       .body_regex = "\nhttp_request_duration_bucket"},
      {.route = "/version", .status = "200", .target = "/version"},
      {.route = "/version", .status = "500", .target = "/version", .setup = ServerSetup::kMissingBrowser},
      {.route = "/render/version", .status = "200", .target = "/render/version"},
      {.route = "/render",
       .status = "200",
       .target = "/render?encoding=png&height=600&url=" + page,
       .headers = token},
      {.route = "/render", .status = "200", .target = "/render?url=" + page, .headers = token},
      {.route = "/render",
       .status = "400",
       .target = "/render?url=" + page + "&width=wide",
       .headers = token},
      {.route = "/render", .status = "400", .target = "/render?url=%20http://x/", .headers = token},
      {.route = "/render",
       .status = "400",
       .target = "/render?url=" + page + "&pdf.pageRanges=2-1",
       .headers = token,
       .body_regex = "^invalid 'pdf.pageRanges' query parameter: invalid page range \"2-1\": "},
      {.route = "/render",
       .status = "400",
       .target = "/render?url=" + page + "&pdf.pageRanges=7-9",
       .headers = token,
       .body_regex =
           "^invalid 'pdf.pageRanges' query parameter: page ranges \"7-9\" are past the last page\n"},
      {.route = "/render",
       .status = "400",
       .target = "/render?url=" + page + "&deviceScaleFactor=0.25",
       .headers = token,
       .body_regex = "^invalid 'deviceScaleFactor' query parameter: the PDF print scale "},
      {.route = "/render", .status = "401", .target = "/render?url=" + page},
      {.route = "/render",
       .status = "401",
       .target = "/render?url=" + page,
       .headers = {{"X-Auth-Token", "x"}}},
      {.route = "/render", .status = "403", .target = "/render?url=file:///etc/passwd", .headers = token},
      {.route = "/render", .status = "408", .target = "/render?timeout=1s&url=" + slow, .headers = token},
      {.route = "/render",
       .status = "429",
       .target = "/render?url=" + page,
       .headers = token,
       .setup = ServerSetup::kNoSlots},
      {.route = "/render",
       .status = "500",
       .target = "/render?url=" + page,
       .headers = token,
       .setup = ServerSetup::kMissingBrowser},
      {.route = "/render/csv",
       .status = "200",
       .target = "/render/csv?url=" + csv,
       .headers = token,
       .body_regex = "^id,name,value\n"},
      {.route = "/render/csv",
       .status = "200",
       .target = "/render/csv?encoding=CSV&filePath=q3%20sales&url=" + csv,
       .headers = token},
      {.route = "/render/csv",
       .status = "200",
       .target = "/render/csv?filePath=Ums%C3%A4tze&url=" + csv,
       .headers = token},
      {.route = "/render/csv",
       .status = "400",
       .target = "/render/csv?encoding=xlsx&url=" + csv,
       .headers = token},
      {.route = "/render/csv",
       .status = "400",
       .target = "/render/csv?timeout=soon&url=" + csv,
       .headers = token},
      {.route = "/render/csv", .status = "400", .target = "/render/csv?url=", .headers = token},
      {.route = "/render/csv", .status = "400", .target = "/render/csv?url=%20http://x/", .headers = token},
      {.route = "/render/csv", .status = "401", .target = "/render/csv?url=" + csv},
      {.route = "/render/csv",
       .status = "403",
       .target = "/render/csv?url=javascript:alert(1)",
       .headers = token},
      {.route = "/render/csv",
       .status = "408",
       .target = "/render/csv?timeout=0&url=" + csv,
       .headers = token},
      {.route = "/render/csv",
       .status = "408",
       .target = "/render/csv?timeout=1s&url=" + slow,
       .headers = token},
      {.route = "/render/csv",
       .status = "429",
       .target = "/render/csv?url=" + csv,
       .headers = token,
       .setup = ServerSetup::kNoSlots},
      {.route = "/render/csv",
       .status = "500",
       .target = "/render/csv?url=" + csv,
       .headers = token,
       .setup = ServerSetup::kMissingBrowser},
      {.route = "x-router", .status = "405", .method = "POST", .target = "/healthz"},
      {.route = "x-router", .status = "405", .method = "DELETE", .target = "/render"},
      {.route = "x-router", .status = "301", .target = "/a/../healthz"},
  };
}

// --- the document -----------------------------------------------------------

class Document {
 public:
  // LoadFile throws when the file is missing or is not YAML, so a test that builds a Document
  // fails at once instead of checking nothing.
  explicit Document(const std::string& path) : root_(YAML::LoadFile(path)) {}

  // Follows a local "$ref" (#/a/b/c) until a node that is no reference.
  YAML::Node Resolve(YAML::Node node) const {
    // A target may itself be a reference, so the loop goes on until the node has no "$ref". A node
    // that is not a map, such as a scalar, is returned as it is.
    for (int depth = 0; node.IsMap() && node["$ref"]; ++depth) {
      // References that lead back to each other would never end. Depth 0 to 16 lets 17 of them be
      // followed; the next one throws.
      if (depth > 16) throw std::runtime_error("$ref loop");
      const std::string ref = node["$ref"].as<std::string>();
      if (!ref.starts_with("#/")) throw std::runtime_error("not a local $ref: " + ref);
      // Assigning to a YAML::Node changes the node it stands for, not just the variable. Walking
      // down with at = at[...] on root_ itself would overwrite the document, so the walk uses a
      // deep copy.
      YAML::Node at = YAML::Clone(root_);
      // Skips the leading "#/". For "#/a/b" (5 characters) the first round reads "a" from 2 to 3,
      // the second starts at 4 and reads "b" up to 5, and pos becomes 6, which ends the loop.
      size_t pos = 2;
      while (pos <= ref.size()) {
        // For the last name find returns npos; the minimum turns that into the end of the text.
        const size_t end = std::min(ref.find('/', pos), ref.size());
        at = at[ref.substr(pos, end - pos)];
        if (!at) throw std::runtime_error("dangling $ref: " + ref);
        pos = end + 1;
      }
      node = at;
    }
    return node;
  }

  // The documented responses of a route, by status.
  std::map<std::string, YAML::Node> Responses(const std::string& route) const {
    // The router's own replies belong to no path, so they sit under a top-level key of their own.
    // For a real path only the responses of its "get" operation are read.
    const YAML::Node responses =
        route == "x-router" ? root_["x-router-responses"] : root_["paths"][route]["get"]["responses"];
    // Keys are read as text, so a status written as 200 or as "200" in the YAML gives the same key
    // "200".
    std::map<std::string, YAML::Node> out;
    // An empty map makes the caller's search for a status fail, which the test reports as a status
    // the document lacks.
    if (!responses) return out;
    for (const auto& entry : responses) out[entry.first.as<std::string>()] = Resolve(entry.second);
    return out;
  }

  // Lists each path of the document, served or not; the test filters them against kServedRoutes.
  std::vector<std::string> Routes() const {
    std::vector<std::string> out;
    for (const auto& entry : root_["paths"]) out.push_back(entry.first.as<std::string>());
    return out;
  }

 private:
  YAML::Node root_;
};

// Checks value (a reply body or header) against a schema of the subset this
// document uses; appends what does not match to problems.
class SchemaCheck {
 public:
  SchemaCheck(const Document& doc, std::vector<std::string>& problems) : doc_(doc), problems_(problems) {}

  // Every keyword of the schema must hold. The loop does not stop at the first mismatch, so one
  // run reports them all; the result tells only whether there was any. An unknown keyword counts
  // as a mismatch, so a new constraint in the document cannot pass unchecked.
  bool Text(const YAML::Node& schema_in, const std::string& value, const std::string& where) {
    const YAML::Node schema = doc_.Resolve(schema_in);
    bool ok = true;
    for (const auto& kw : schema) {
      const std::string key = kw.first.as<std::string>();
      const YAML::Node& v = kw.second;
      if (key == "type") {
        // Header values and non-JSON bodies arrive as text, so a schema of another type, such as
        // integer, cannot be checked here and is reported.
        if (v.as<std::string>() != "string")
          ok = fail(where, "a text checked against type " + v.as<std::string>());
      } else if (key == "const") {
        if (value != v.as<std::string>())
          ok = fail(where, "is \"" + value + "\", documented \"" + v.as<std::string>() + "\"");
      } else if (key == "enum") {
        bool any = false;
        for (const auto& e : v) any = any || value == e.as<std::string>();
        if (!any) ok = fail(where, "\"" + value + "\" is none of the documented values");
      } else if (key == "pattern") {
        // A search, not a full match: a pattern without ^ and $ is satisfied by a part of the
        // value.
        if (!std::regex_search(value, std::regex(v.as<std::string>(), std::regex::ECMAScript))) {
          ok = fail(where, "\"" + value + "\" does not match /" + v.as<std::string>() + "/");
        }
      } else if (key == "oneOf" || key == "anyOf") {
        int matching = 0;
        for (const auto& alternative : v) {
          // An alternative that does not fit is no problem in itself, so its messages go to a list
          // that is dropped and only the number of fitting alternatives counts.
          std::vector<std::string> ignored;
          SchemaCheck inner(doc_, ignored);
          matching += inner.Text(alternative, value, where) ? 1 : 0;
        }
        // With two fitting alternatives oneOf fails and anyOf passes; with none both fail.
        if (key == "oneOf" ? matching != 1 : matching == 0) {
          ok = fail(where,
                    "\"" + value + "\" matches " + std::to_string(matching) + " of the documented forms");
        }
      } else if (key == "contentMediaType" || key == "description" || key == "examples" || key == "default" ||
                 key == "format") {
        // documentation only
      } else {
        ok = fail(where, "schema keyword \"" + key + "\" is not understood by this test");
      }
    }
    return ok;
  }

  // A JSON body: an object with documented properties of const texts.
  bool Json(const YAML::Node& schema_in, const std::string& body, const std::string& where) {
    const YAML::Node schema = doc_.Resolve(schema_in);
    boost::system::error_code ec;
    // The error code overload reports a malformed body through ec instead of throwing, so it
    // becomes a listed problem like the others.
    const boost::json::value value = boost::json::parse(body, ec);
    // The checks below need an object, so this is the one mismatch that ends the method early.
    if (ec || !value.is_object()) return fail(where, "not a JSON object: " + body);
    const auto& object = value.as_object();
    bool ok = true;
    for (const auto& kw : schema) {
      const std::string key = kw.first.as<std::string>();
      if (key == "type") {
        if (kw.second.as<std::string>() != "object")
          ok = fail(where, "JSON checked against a non-object type");
      } else if (key == "required") {
        // Only presence is checked here; the value is compared under "properties".
        for (const auto& name : kw.second) {
          if (!object.contains(name.as<std::string>()))
            ok = fail(where, "no member " + name.as<std::string>());
        }
      } else if (key == "additionalProperties") {
        // Read as a boolean, so the document has to write true or false here, not a schema. With
        // true, extra members are accepted.
        if (!kw.second.as<bool>()) {
          for (const auto& member : object) {
            if (!schema["properties"][std::string(member.key())]) {
              ok = fail(where, "undocumented member " + std::string(member.key()));
            }
          }
        }
      } else if (key == "properties") {
        for (const auto& property : kw.second) {
          const std::string name = property.first.as<std::string>();
          const auto* member = object.if_contains(name);
          // An absent member is a mismatch only if "required" names it, and that branch reports
          // it.
          if (member == nullptr) continue;
          if (!member->is_string()) {
            ok = fail(where, name + " is not a text");
          } else {
            // Text stands before "&& ok" so that it runs and records its problems even after an
            // earlier mismatch; the other way round it would be skipped.
            ok = Text(property.second, std::string(member->as_string()), where + " member " + name) && ok;
          }
        }
      } else if (key != "description" && key != "examples") {
        ok = fail(where, "schema keyword \"" + key + "\" is not understood by this test");
      }
    }
    return ok;
  }

 private:
  // Returns false so that callers can record a problem and set or return their result in one
  // statement.
  bool fail(const std::string& where, const std::string& what) {
    problems_.push_back(where + ": " + what);
    return false;
  }

  // Both are references: the document and the problem list must outlive the checker.
  const Document& doc_;
  std::vector<std::string>& problems_;
};

// What the reply breaks of the documented response.
std::vector<std::string> Mismatches(const Document& doc, const YAML::Node& response, const Reply& reply) {
  // Filled in a fixed order: headers, then the media type, then the body. An empty list means that
  // the reply matches.
  std::vector<std::string> problems;
  SchemaCheck check(doc, problems);
  if (const YAML::Node headers = response["headers"]) {
    for (const auto& entry : headers) {
      const std::string name = entry.first.as<std::string>();
      const YAML::Node header = doc.Resolve(entry.second);
      const bool present = reply.base().find(name) != reply.base().end();
      if (!present) {
        // A header that is not marked as required may be missing. If it is present, its value is
        // still held to the schema below.
        if (header["required"] && header["required"].as<bool>())
          problems.push_back("header " + name + " missing");
        continue;
      }
      if (header["schema"]) check.Text(header["schema"], HeaderOf(reply, name), "header " + name);
    }
  }
  const YAML::Node content = response["content"];
  // A response documented without content leaves the reply's Content-Type and body unchecked.
  if (!content) return problems;
  const std::string type = HeaderOf(reply, "Content-Type");
  // The whole header value is the key, parameters included: "text/plain; charset=utf-8" must stand
  // in the document in just that form.
  const YAML::Node media = content[type];
  if (!media) {
    problems.push_back("Content-Type \"" + type + "\" is not documented");
    // Without a documented media type there is no schema to hold the body to.
    return problems;
  }
  const YAML::Node schema = media["schema"];
  if (!schema) return problems;
  // JSON bodies are compared member by member, others as one text. A schema with contentMediaType
  // is left out of the text check; for such a body the Content-Type match above is all that is
  // tested.
  if (type == "application/json") {
    check.Json(schema, reply.body(), "body");
  } else if (!doc.Resolve(schema)["contentMediaType"]) {
    check.Text(schema, reply.body(), "body");
  }
  return problems;
}

// The directory is a macro set by the build, so the document is found whatever directory the test
// is run from.
std::string SourceFile(const std::string& relative) {
  return std::string(PIXTRAND_SOURCE_DIR) + "/" + relative;
}

// Owns the servers that the cases share. They stop with the fixture, so none is carried over into
// another test.
class ContractTest : public ::testing::Test {
 protected:
  ServerProcess& Server(ServerSetup setup) {
    // Creates an empty entry on first use; the reference lets the new server be stored in the map
    // below.
    auto& slot = servers_[setup];
    if (!slot) {
      std::vector<std::string> args = {"--server.auth-token=" + kToken};
      // A path without a browser makes whatever needs one fail, which brings about the documented
      // 500 replies. The server itself must still start.
      args.push_back("--browser.path=" + (setup == ServerSetup::kMissingBrowser
                                              ? std::string("/nonexistent/chromium")
                                              : TestBrowserPath()));
      if (setup == ServerSetup::kNoSlots) {
        args.push_back("--rate-limit.min-limit=0");
        // Claims 2^62 bytes (4 EiB) for each browser, more than a machine has, so not even one
        // slot fits and renders get 429. The constant is 64 bits wide because shifting a plain int
        // by 62 is undefined.
        args.push_back("--rate-limit.min-memory-per-browser=" + std::to_string(uint64_t{1} << 62));
      }
      slot = std::make_unique<ServerProcess>(args);
      // EXPECT and not ASSERT, because ASSERT macros return without a value and this method has to
      // return a server.
      EXPECT_TRUE(slot->Started()) << slot->proc->Output();
    }
    return *slot;
  }

  std::map<ServerSetup, std::unique_ptr<ServerProcess>> servers_;
};

// Works in two passes: the first sends each case and marks its key as covered, the second goes
// through the document and reports the keys that nothing covered. A failed ASSERT ends the whole
// test, so the second pass is then not reached.
TEST_F(ContractTest, EveryDocumentedStatusOfEveryServedRoute) {
  const Document doc(SourceFile("api/openapi.yaml"));
  std::set<std::string> covered;
  const fixtures::FixtureServer pages;
  // The slow page is asked to wait 60000 ms while its cases set timeout=1s, so the server's
  // timeout comes first and gives 408.
  for (const Case& c :
       Cases(QueryEscape(pages.URL("/static.html")), QueryEscape(pages.URL("/delay?ms=60000")),
             QueryEscape(pages.URL("/csv.html")))) {
    SCOPED_TRACE(c.method + " " + c.target + " (documented " + c.route + " " + c.status + ")");
    const auto responses = doc.Responses(c.route);
    const auto documented = responses.find(c.status);
    // Must stop the test here, since the iterator is dereferenced further down.
    ASSERT_NE(documented, responses.end()) << "the document has no such status";
    ServerProcess& server = Server(c.setup);
    // Each case gets a connection of its own, so none depends on whether the server kept the
    // previous one open.
    api::testing::RawConn conn(static_cast<uint16_t>(server.port), std::chrono::seconds(60));
    std::optional<Reply> reply;
    if (c.method == "GET") {
      reply = conn.Get(c.target, c.headers);
    } else {
      // Other methods are written out by hand. Content-Length: 0 tells the server to expect no
      // body, and the empty line ends the head. The headers of the case are not sent on this path;
      // the POST and DELETE cases have none.
      conn.Send(c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
      reply = conn.Read();
    }
    ASSERT_TRUE(reply) << "no reply";
    // Does not stop the case, so a wrong status is followed by the details of how the reply
    // differs from the documented response.
    EXPECT_EQ(std::to_string(reply->result_int()), c.status) << reply->body();
    for (const auto& problem : Mismatches(doc, documented->second, *reply)) ADD_FAILURE() << problem;
    if (!c.body_regex.empty()) {
      EXPECT_TRUE(std::regex_search(reply->body(), std::regex(c.body_regex))) << reply->body();
    }
    // Marked even if an EXPECT above failed: the request exists, and the second pass should report
    // only statuses without one.
    covered.insert(c.route + " " + c.status);
  }
  // Every documented status of the served routes and of the router has a case.
  std::vector<std::string> routes = {"x-router"};
  for (const auto& route : doc.Routes()) {
    // Paths that are documented but not in kServedRoutes are passed over and need no cases.
    if (kServedRoutes.contains(route)) routes.push_back(route);
  }
  for (const auto& route : routes) {
    for (const auto& [status, response] : doc.Responses(route)) {
      const std::string key = route + " " + status;
      EXPECT_TRUE(covered.contains(key) || kUnreachable.contains(key))
          << "no request for the documented " << key;
    }
  }
}

// The checker itself finds a reply that breaks the description.
TEST(ContractChecker, FindsRepliesThatBreakTheDescription) {
  const Document doc(SourceFile("api/openapi.yaml"));
  // Throws if the document no longer lists 405 for the router, which fails this test too.
  const YAML::Node not_allowed = doc.Responses("x-router").at("405");
  // Built by hand, without a server. It has three deviations: one method too many in Allow, no
  // X-Content-Type-Options, and another body text. The Content-Type is a documented one, because
  // otherwise the body would not be checked at all.
  Reply reply;
  reply.result(405);
  reply.set("Content-Type", "text/plain; charset=utf-8");
  reply.set("Allow", "GET, POST");
  reply.body() = "Method Not Allowed";
  const auto problems = Mismatches(doc, not_allowed, reply);
  // Joined into one text so that the checks below depend neither on the order of the problems nor
  // on others beside them.
  std::string all;
  for (const auto& p : problems) all += p + "\n";
  // Only the start of the message is compared, so the documented value need not be repeated here.
  // The wording is that of the "const" check, so Allow must be documented as a const.
  EXPECT_NE(all.find("header Allow: is \"GET, POST\""), std::string::npos) << all;
  EXPECT_NE(all.find("header X-Content-Type-Options missing"), std::string::npos) << all;
  EXPECT_NE(all.find("body: is \"Method Not Allowed\""), std::string::npos) << all;

  // The header problems from before are still there. The media type problem comes last because
  // Mismatches returns right after adding it, hence back().
  reply.set("Content-Type", "text/html");
  EXPECT_EQ(Mismatches(doc, not_allowed, reply).back(), "Content-Type \"text/html\" is not documented");
}

}  // namespace
}  // namespace pixtrand::e2e
