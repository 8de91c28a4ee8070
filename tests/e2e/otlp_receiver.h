// Test helper: an OTLP receiver (tests/e2e/otlp_receiver/receiver.js, run
// with node) on 127.0.0.1, over gRPC or HTTP, optionally with TLS or mutual
// TLS. It decodes every export request with OpenTelemetry's own generated
// protobuf code and prints it as JSON; this class reads those lines back.
// Stopped by the destructor. Used from one test thread.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace pixtrand::e2e {

struct ReceivedSpan {
  std::string trace_id, span_id, parent_span_id;  // lowercase hex; parent empty for a root
  std::string name, kind, scope, service_name;
  boost::json::object attributes;  // key -> the decoded value object
  boost::json::object headers;     // the request headers (HTTP) or metadata (gRPC) it came with
  std::string content_encoding;    // HTTP: the request's Content-Encoding
  int64_t gzip_inflations = 0;     // gRPC: gzip messages inflated so far by the receiver
  std::string client_certificate;  // the client certificate's CN, when one was presented
};

class OTLPReceiver {
 public:
  struct Options {
    std::string tls_cert{}, tls_key{};  // serve TLS with these
    std::string client_ca{};            // require client certificates signed by this CA
    int fail_first = 0;                 // refuse the first N requests (503 / UNAVAILABLE)
  };
  // protocol: "grpc" or "http". Fails the test (ADD_FAILURE) when node or the
  // npm packages are missing.
  OTLPReceiver(const std::string& protocol, Options options);
  explicit OTLPReceiver(const std::string& protocol) : OTLPReceiver(protocol, Options{}) {}

  int port() const { return port_; }
  // Every span received so far, in arrival order.
  std::vector<ReceivedSpan> Spans();
  // Polls until pred holds for the spans received (or the time runs out).
  bool WaitFor(const std::function<bool(const std::vector<ReceivedSpan>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything the receiver printed (for failure messages).
  std::string Output() { return proc_->Output(); }

 private:
  std::unique_ptr<Process> proc_;
  int port_ = 0;
};

// The spans of one trace, by name (the last of each name).
std::map<std::string, ReceivedSpan> SpansOfTrace(const std::vector<ReceivedSpan>& spans,
                                                 const std::string& trace_id);

}  // namespace pixtrand::e2e
