#include "traces/provider.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "traces/context.h"

namespace pixtrand::traces {

struct TracerProvider::State {
  std::vector<std::shared_ptr<SpanProcessor>> processors;
  std::shared_ptr<const Resource> resource;
  std::shared_ptr<const Sampler> sampler;
  std::shared_ptr<IDGenerator> ids;
  std::atomic<bool> shutdown{false};
};

namespace {

// Bounds on what one span keeps, so a runaway loop cannot grow a span
// without limit; the excess is dropped.
constexpr size_t kMaxAttributes = 128;
constexpr size_t kMaxEvents = 128;

// Its data is handed to the processors at End as it is, through a pointer
// that shares ownership of the span (no copy, no further allocation); the
// span no longer changes it then. End also lets go of the provider's state,
// so spans waiting in a processor's queue never keep that processor alive.
class recordingSpan final : public Span, public std::enable_shared_from_this<recordingSpan> {
 public:
  recordingSpan(std::shared_ptr<TracerProvider::State> state, SpanData data)
      : state_(std::move(state)), sc_(data.context), data_(std::move(data)) {}

  SpanContext GetSpanContext() const override { return sc_; }

  bool IsRecording() const override {
    std::lock_guard lock(mu_);
    return !ended_;
  }

  void SetAttribute(KeyValue attr) override {
    std::lock_guard lock(mu_);
    if (ended_) return;
    setAttributeLocked(data_.attributes, std::move(attr));
  }

  void SetAttributes(Attributes attrs) override {
    std::lock_guard lock(mu_);
    if (ended_) return;
    data_.attributes.reserve(std::min(data_.attributes.size() + attrs.size(), kMaxAttributes));
    for (auto& a : attrs) setAttributeLocked(data_.attributes, std::move(a));
  }

  void AddEvent(std::string name, Attributes attrs) override {
    std::lock_guard lock(mu_);
    if (ended_ || data_.events.size() >= kMaxEvents) return;
    data_.events.push_back({std::move(name), std::chrono::system_clock::now(), std::move(attrs)});
  }

  void SetStatus(StatusCode code, std::string description) override {
    std::lock_guard lock(mu_);
    if (ended_ || code == StatusCode::kUnset || data_.status.code == StatusCode::kOk) return;
    data_.status = {code, std::move(description)};
  }

  void RecordError(const base::Error& err, Attributes attrs) override {
    if (!err) return;
    Attributes event_attrs;
    event_attrs.emplace_back("exception.message", err.Message());
    for (auto& a : attrs) event_attrs.push_back(std::move(a));
    AddEvent("exception", std::move(event_attrs));
  }

  void SetName(std::string name) override {
    std::lock_guard lock(mu_);
    if (!ended_) data_.name = std::move(name);
  }

  void End(std::optional<SystemTime> end_time) override {
    std::shared_ptr<TracerProvider::State> state;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      data_.end_time = end_time.value_or(std::chrono::system_clock::now());
      state = std::move(state_);
    }
    if (state->shutdown.load()) return;
    const std::shared_ptr<const SpanData> done(shared_from_this(), &data_);
    for (const auto& p : state->processors) p->OnEnd(done);
  }

  static void setAttributeLocked(Attributes& attrs, KeyValue attr) {
    for (auto& a : attrs) {
      if (a.key == attr.key) {
        a.value = std::move(attr.value);
        return;
      }
    }
    if (attrs.size() < kMaxAttributes) attrs.push_back(std::move(attr));
  }

 private:
  std::shared_ptr<TracerProvider::State> state_;  // until End
  const SpanContext sc_;
  mutable std::mutex mu_;
  SpanData data_;  // read-only once ended_
  bool ended_ = false;
};

class sdkTracer final : public Tracer {
 public:
  sdkTracer(std::shared_ptr<TracerProvider::State> state, std::string name)
      : state_(std::move(state)), scope_{std::move(name)} {}

  StartedSpan Start(const base::Context& parent, std::string name, StartOptions opts) const override {
    if (state_->shutdown.load()) return NoopTracer()->Start(parent, std::move(name), std::move(opts));
    const SpanContext parent_sc = opts.new_root ? SpanContext{} : SpanContextFromContext(parent);
    const bool has_parent = parent_sc.IsValid();
    const TraceID trace_id = has_parent ? parent_sc.trace_id : state_->ids->NewTraceID();
    const SpanID span_id = state_->ids->NewSpanID();
    const SamplingDecision decision =
        state_->sampler->ShouldSample({parent_sc, trace_id, name, opts.kind, opts.attributes});

    SpanContext sc;
    sc.trace_id = trace_id;
    sc.span_id = span_id;
    sc.flags.value = decision == SamplingDecision::kRecordAndSample ? TraceFlags::kSampled : 0;
    if (has_parent) sc.state = parent_sc.state;

    if (decision == SamplingDecision::kDrop) {
      auto span = std::make_shared<NonRecordingSpan>(sc);
      return {ContextWithSpan(parent, span), ScopedSpan(span)};
    }
    SpanData data;
    data.name = std::move(name);
    data.context = sc;
    if (has_parent) {
      data.parent_span_id = parent_sc.span_id;
      data.parent_remote = parent_sc.remote;
    }
    data.kind = opts.kind;
    data.start_time = opts.start_time.value_or(std::chrono::system_clock::now());
    for (auto& a : opts.attributes) recordingSpan::setAttributeLocked(data.attributes, std::move(a));
    data.scope = scope_;
    data.resource = state_->resource;
    auto span = std::make_shared<recordingSpan>(state_, std::move(data));
    for (const auto& p : state_->processors) p->OnStart(parent, *span);
    return {ContextWithSpan(parent, span), ScopedSpan(span)};
  }

 private:
  const std::shared_ptr<TracerProvider::State> state_;
  const InstrumentationScope scope_;
};

}  // namespace

// Looked up on every span start by every request task, added to a handful
// of times: readers share the lock.
struct TracerProvider::Tracers {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<const Tracer>, std::less<>> by_name;
};

TracerProvider::TracerProvider(TracerProviderOptions opts)
    : state_(std::make_shared<State>()), tracers_(std::make_unique<Tracers>()) {
  std::erase(opts.processors, nullptr);
  state_->processors = std::move(opts.processors);
  state_->resource = std::make_shared<const Resource>(std::move(opts.resource));
  state_->sampler = opts.sampler ? std::move(opts.sampler) : ParentBased(AlwaysOn());
  state_->ids = opts.id_generator ? std::move(opts.id_generator) : std::make_shared<RandomIDGenerator>();
}

TracerProvider::~TracerProvider() = default;

std::shared_ptr<const Tracer> TracerProvider::GetTracer(std::string_view name) {
  {
    std::shared_lock lock(tracers_->mu);
    if (auto it = tracers_->by_name.find(name); it != tracers_->by_name.end()) return it->second;
  }
  std::lock_guard lock(tracers_->mu);
  auto it = tracers_->by_name.find(name);
  if (it == tracers_->by_name.end()) {
    it = tracers_->by_name.emplace(std::string(name), std::make_shared<sdkTracer>(state_, std::string(name)))
             .first;
  }
  return it->second;
}

base::Status TracerProvider::ForceFlush(const base::Context& ctx) {
  base::Status first = base::Ok();
  for (const auto& p : state_->processors) {
    auto st = p->ForceFlush(ctx);
    if (!st && first) first = std::move(st);
  }
  return first;
}

base::Status TracerProvider::Shutdown(const base::Context& ctx) {
  if (state_->shutdown.exchange(true)) return base::Ok();
  base::Status first = base::Ok();
  for (const auto& p : state_->processors) {
    auto st = p->Shutdown(ctx);
    // A processor whose thread still runs matters more to the caller than
    // another's failure: it decides whether the provider may be destroyed.
    if (!st && (first || (base::Is(st.error(), ErrExporterStillRunning) &&
                          !base::Is(first.error(), ErrExporterStillRunning)))) {
      first = std::move(st);
    }
  }
  return first;
}

const Resource& TracerProvider::resource() const { return *state_->resource; }

}  // namespace pixtrand::traces
