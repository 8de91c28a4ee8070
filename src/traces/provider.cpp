#include "traces/provider.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>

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

  // What setting the attributes one by one would leave: a repeated key
  // keeps its first place and its last value; at most kMaxAttributes stay.
  static void mergeRepeatedKeys(Attributes& attrs) {
    size_t kept = 0;
    for (size_t i = 0; i < attrs.size(); ++i) {
      size_t j = 0;
      while (j < kept && attrs[j].key != attrs[i].key) ++j;
      if (j < kept) {
        attrs[j].value = std::move(attrs[i].value);
      } else if (kept < kMaxAttributes) {
        if (kept != i) attrs[kept] = std::move(attrs[i]);
        ++kept;
      }
    }
    attrs.erase(attrs.begin() + static_cast<std::ptrdiff_t>(kept), attrs.end());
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
      : state_(std::move(state)), scope_(std::make_shared<const InstrumentationScope>(std::move(name))) {}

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
    data.attributes = std::move(opts.attributes);
    recordingSpan::mergeRepeatedKeys(data.attributes);
    data.scope = scope_;
    data.resource = state_->resource;
    auto span = std::make_shared<recordingSpan>(state_, std::move(data));
    for (const auto& p : state_->processors) p->OnStart(parent, *span);
    return {ContextWithSpan(parent, span), ScopedSpan(span)};
  }

 private:
  const std::shared_ptr<TracerProvider::State> state_;
  const std::shared_ptr<const InstrumentationScope> scope_;
};

}  // namespace

// Looked up on every span start by every request task, added to a handful
// of times (once per instrumentation scope name, and those are names in the
// code): readers walk an append-only list without a lock, writers add at its
// head under the mutex. Entries live as long as the provider.
struct TracerProvider::Tracers {
  struct entry {
    std::string name;
    std::shared_ptr<const Tracer> tracer;
    const entry* next;
  };
  std::mutex mu;
  std::atomic<const entry*> head{nullptr};

  const entry* find(std::string_view name, const entry* from) const {
    for (const entry* e = from; e != nullptr; e = e->next) {
      if (e->name == name) return e;
    }
    return nullptr;
  }
  ~Tracers() {
    for (const entry* e = head.load(); e != nullptr;) delete std::exchange(e, e->next);
  }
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
  if (const auto* e = tracers_->find(name, tracers_->head.load(std::memory_order_acquire))) return e->tracer;
  std::lock_guard lock(tracers_->mu);
  const auto* head = tracers_->head.load(std::memory_order_relaxed);
  if (const auto* e = tracers_->find(name, head)) return e->tracer;
  const auto* e = new Tracers::entry{std::string(name), std::make_shared<sdkTracer>(state_, std::string(name)), head};
  tracers_->head.store(e, std::memory_order_release);
  return e->tracer;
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
