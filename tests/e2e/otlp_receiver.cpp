/*
 * Starts a node program as a child process and turns the JSON lines it prints into spans that a
 * test can examine. The constructor builds the command line and takes the port from the child's
 * output. Spans() then parses all the captured text afresh on each call, so nothing is consumed
 * and no parsing state is kept. WaitFor() repeats that parse until a predicate accepts the result,
 * and SpansOfTrace() narrows such a result to one trace.
 */
#include "otlp_receiver.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace pixtrand::e2e {
namespace {

// A missing key and a value that is not a string both give an empty string, so a span without
// parentSpanId ends up with an empty parent.
std::string str(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

OTLPReceiver::OTLPReceiver(const std::string& protocol, Options o) {
  std::vector<std::string> argv = {NODE_EXECUTABLE, OTLP_RECEIVER_JS, "--protocol=" + protocol};
  if (!o.tls_cert.empty()) {
    argv.push_back("--tls-cert=" + o.tls_cert);
    argv.push_back("--tls-key=" + o.tls_key);
  }
  if (!o.client_ca.empty()) argv.push_back("--client-ca=" + o.client_ca);
  if (o.fail_first > 0) argv.push_back("--fail-first=" + std::to_string(o.fail_first));
  proc_ = std::make_unique<Process>(argv);
  if (!proc_->WaitForOutput("listening ", std::chrono::seconds(20)) || !proc_->WaitForOutput("\n")) {
    ADD_FAILURE()
        << "the OTLP receiver did not start (node and scripts/install-deps.sh's npm packages needed): "
        << proc_->Output();
    // ADD_FAILURE records the failure but does not stop the test, so the object stays usable with
    // port 0.
    return;
  }
  const std::string& out = proc_->Output();
  // The 10 skips "listening " itself and stoi stops at the first non-digit: "listening 4317" gives
  // 4317.
  port_ = std::stoi(out.substr(out.find("listening ") + 10));
}

std::vector<ReceivedSpan> OTLPReceiver::Spans() {
  std::vector<ReceivedSpan> spans;
  std::istringstream lines(proc_->Output());
  for (std::string line; std::getline(lines, line);) {
    // Skips plain text such as the "listening " line; records are objects on one line each.
    if (line.empty() || line[0] != '{') continue;
    // With the error code, parse reports bad input without throwing. A last line that is only half
    // printed is skipped now and parsed whole by a later call.
    boost::system::error_code ec;
    auto parsed = boost::json::parse(line, ec);
    if (ec || !parsed.is_object()) continue;
    const auto& record = parsed.as_object();
    const auto* req = record.if_contains("request");
    if (req == nullptr) continue;
    const auto* headers = record.if_contains("headers");
    const auto* rss = req->as_object().if_contains("resourceSpans");
    if (rss == nullptr) continue;
    for (const auto& rs : rss->as_array()) {
      std::string service;
      if (const auto* res = rs.as_object().if_contains("resource")) {
        if (const auto* attrs = res->as_object().if_contains("attributes")) {
          for (const auto& kv : attrs->as_array()) {
            if (str(kv.as_object(), "key") == "service.name") {
              service = str(kv.as_object().at("value").as_object(), "stringValue");
            }
          }
        }
      }
      const auto* scope_spans = rs.as_object().if_contains("scopeSpans");
      if (scope_spans == nullptr) continue;
      for (const auto& ss : scope_spans->as_array()) {
        // Unlike the optional parts above, scope and spans are required: at() throws when one is
        // missing.
        const std::string scope = str(ss.as_object().at("scope").as_object(), "name");
        for (const auto& sp : ss.as_object().at("spans").as_array()) {
          const auto& o = sp.as_object();
          ReceivedSpan s;
          s.trace_id = str(o, "traceId");
          s.span_id = str(o, "spanId");
          s.parent_span_id = str(o, "parentSpanId");
          s.name = str(o, "name");
          s.kind = str(o, "kind");
          s.scope = scope;
          s.service_name = service;
          if (const auto* attrs = o.if_contains("attributes")) {
            for (const auto& kv : attrs->as_array()) {
              s.attributes[str(kv.as_object(), "key")] = kv.as_object().at("value");
            }
          }
          // Headers belong to the request, so spans that arrived together carry equal copies.
          if (headers && headers->is_object()) s.headers = headers->as_object();
          s.content_encoding = str(record, "contentEncoding");
          if (const auto* g = record.if_contains("gzipInflations"); g && g->is_int64())
            s.gzip_inflations = g->as_int64();
          s.client_certificate = str(record, "clientCertificate");
          spans.push_back(std::move(s));
        }
      }
    }
  }
  return spans;
}

bool OTLPReceiver::WaitFor(const std::function<bool(const std::vector<ReceivedSpan>&)>& pred,
                           std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The predicate runs before the deadline is checked, so it is tried at least once even with a
  // zero timeout, and once more after the last sleep.
  while (!pred(Spans())) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::map<std::string, ReceivedSpan> SpansOfTrace(const std::vector<ReceivedSpan>& spans,
                                                 const std::string& trace_id) {
  std::map<std::string, ReceivedSpan> out;
  for (const auto& s : spans) {
    // Spans that share a name collapse into one entry, so the map can be smaller than the number
    // of spans in the trace.
    if (s.trace_id == trace_id) out[s.name] = s;
  }
  return out;
}

}  // namespace pixtrand::e2e
