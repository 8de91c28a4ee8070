/*
 * Sends encoded span batches as unary gRPC calls whose request is a ready byte buffer, so no
 * request message is built. An export checks the shutdown flag, encodes the batch once and gives
 * RetryExport a callback that makes one call per attempt from the same buffer. Each attempt has
 * its own client context, deadline and completion queue, so concurrent exports meet only in the
 * exporter's fields. The factory turns the settings into credentials and a channel, which the
 * exporter keeps for its lifetime.
 */
#include "traces/grpc_exporter.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <mutex>

#include "base/log.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "traces/export_retry.h"
#include "traces/otlp_wire.h"

namespace pixtrand::traces {
namespace {

using opentelemetry::proto::collector::trace::v1::ExportTraceServiceResponse;

// The TraceService method, called with requests serialised already.
constexpr char kExportMethod[] = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";

// Tells RetryExport whether another attempt may help. Codes not listed, such as INVALID_ARGUMENT,
// are final; so is INTERNAL, including the one exportBytes makes up when its call does not finish.
bool retryable(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::CANCELLED:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::DATA_LOSS: return true;
    default: return false;
  }
}

class grpcExporter final : public OTLPSpanExporter {
 public:
  grpcExporter(ExporterSettings s, std::shared_ptr<grpc::Channel> channel)
      : s_(std::move(s)),
        channel_(std::move(channel)),
        stub_(channel_),
        failures_("grpc") {}

  base::Status ExportEncoded(const base::Context& ctx, const EncodedSpans& batch) override {
    // Read once, before encoding: an export already past this check runs on under its own scope
    // when Shutdown is called.
    if (shutdown_.load()) return base::Fail(ErrAlreadyShutdown);
    return send(ctx, EncodeOTLP(batch), batch.size());
  }

  base::Status Shutdown(const base::Context&) override {
    if (shutdown_.exchange(true)) return base::Fail(ErrAlreadyShutdown);
    return base::Ok();
  }

 private:
  // Sends one export request of that many spans, already serialised.
  base::Status send(const base::Context& ctx, const std::string& body, size_t spans) {
    // The slice copies the bytes and the byte buffer shares that slice, so each attempt sends the
    // same request without encoding again.
    grpc::Slice slice(body.data(), body.size());
    const grpc::ByteBuffer req(&slice, 1);
    base::Status st = RetryExport(ctx, [&](const base::Context& c) { return attempt(c, req); });
    if (!st) {
      st = base::Fail(base::Error::Wrap("failed to export spans to " + s_.target, st.error()));
      failures_.Report(st.error(), spans);
    }
    return st;
  }

  // One unary call of a request already serialised, on a completion queue
  // of its own. gRPC ends every call, at its deadline at the latest and at
  // once when it is cancelled, so the wait for it ends too.
  grpc::Status exportBytes(grpc::ClientContext& call, const grpc::ByteBuffer& req,
                           ExportTraceServiceResponse& resp) {
    grpc::CompletionQueue cq;
    grpc::Status status;
    auto rpc = stub_.PrepareUnaryCall(&call, kExportMethod, req, &cq);
    rpc->StartCall();
    int done_tag = 0;
    rpc->Finish(&resp, &status, &done_tag);
    void* tag = nullptr;
    bool ok = false;
    // Blocks until the Finish tag comes out, after which resp and status are written. A failed
    // call still arrives with ok true and its reason in status.
    if (!cq.Next(&tag, &ok) || !ok) status = grpc::Status(grpc::StatusCode::INTERNAL, "the call did not finish");
    // gRPC requires a queue to be shut down and drained before it is destroyed.
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
    return status;
  }

  AttemptResult attempt(const base::Context& ctx, const grpc::ByteBuffer& req) {
    grpc::ClientContext call;
    auto deadline = std::chrono::system_clock::now() + s_.timeout;
    if (auto d = ctx.Deadline()) {
      // The scope's deadline is read on base::Clock, so only the time left is carried over to the
      // system clock: with a 10 s timeout and 3 s left, the call gets 3 s.
      const auto left = *d - base::Clock::now();
      deadline =
          std::min(deadline, std::chrono::system_clock::now() +
                                 std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
    }
    call.set_deadline(deadline);
    for (const auto& [key, value] : s_.headers) call.AddMetadata(key, value);
    if (s_.gzip) call.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    ExportTraceServiceResponse resp;
    grpc::Status status;
    {
      // The block ends the registration before call goes away, as the callback refers to it.
      base::DoneCallback cancel(ctx, [&call] { call.TryCancel(); });
      status = exportBytes(call, req, resp);
    }
    if (status.ok()) {
      // A partial success still counts as success: resending the batch would repeat the spans that
      // were accepted.
      if (resp.has_partial_success() && resp.partial_success().rejected_spans() > 0) {
        base::log::Warn("the trace receiver rejected spans",
                        {{"rejected", resp.partial_success().rejected_spans()},
                         {"reason", resp.partial_success().error_message()}});
      }
      return {base::Ok(), false, std::nullopt};
    }
    std::string msg =
        "rpc error: code = " + codeName(status.error_code()) + " desc = " + status.error_message();
    // Checked before the code: an ended scope also shows up as CANCELLED or DEADLINE_EXCEEDED,
    // which would count as retryable. If only the attempt's own timeout ran out, the scope is
    // still open and the call may be retried.
    if (ctx.Done()) return {base::Fail(base::Error::Wrap(msg, ctx.Err())), false, std::nullopt};
    return {base::Fail(msg), retryable(status.error_code()), std::nullopt};
  }

  static std::string codeName(grpc::StatusCode code) {
    // Indexed by the numeric code, so the order must match gRPC's: 14 gives Unavailable, and 17,
    // past the end, gives Code(17).
    static constexpr const char* kNames[] = {
        "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
        "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
        "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
        "DataLoss", "Unauthenticated"};
    const auto i = static_cast<size_t>(code);
    return i < std::size(kNames) ? kNames[i] : "Code(" + std::to_string(i) + ")";
  }

  const ExporterSettings s_;
  const std::shared_ptr<grpc::Channel> channel_;
  // Requests go as bytes: they are written straight from the spans.
  grpc::TemplatedGenericStub<grpc::ByteBuffer, ExportTraceServiceResponse> stub_;
  ExportFailureLog failures_;
  std::atomic<bool> shutdown_{false};
};

}  // namespace

base::Result<std::shared_ptr<SpanExporter>> NewGRPCExporter(const ExporterSettings& settings,
                                                            const Env& env) {
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (settings.insecure) {
    creds = grpc::InsecureChannelCredentials();
  } else {
    grpc::SslCredentialsOptions opts;
    // Configured roots replace the system's rather than adding to them; the system's are looked up
    // only when none are configured.
    if (settings.tls && settings.tls->root_certificates) {
      opts.pem_root_certs = *settings.tls->root_certificates;
    } else if (auto system = SystemRootCertificates(env); system) {
      opts.pem_root_certs = std::move(*system);
    }  // else gRPC's own default roots
    if (settings.tls) {
      opts.pem_cert_chain = settings.tls->client_certificate;
      opts.pem_private_key = settings.tls->client_key;
    }
    creds = grpc::SslCredentials(opts);
  }
  if (!creds) return base::Fail("failed to create transport credentials");
  grpc::ChannelArguments args;
  args.SetUserAgentPrefix("pixtrand-otlp/" PIXTRAND_VERSION);
  auto channel = grpc::CreateCustomChannel(settings.target, creds, args);
  if (!channel) return base::Fail("failed to create a channel to " + settings.target);
  return std::shared_ptr<SpanExporter>(std::make_shared<grpcExporter>(settings, std::move(channel)));
}

}  // namespace pixtrand::traces
