/*
 * Drives the tracing classes inside one process, from a provider placed in a root scope to the
 * spans an in-memory exporter collects. The tests take tracers from that scope, start spans, let
 * them end by End or by leaving a block, and read the exported data back by span name. A span is
 * exported when it ends, so checks on exported data stand after the block that owned its handle.
 * Parentage travels in the scope that Start returns, which is why that scope is handed on. The
 * process-wide provider is shared state: the test that sets it clears it again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "base/log.h"
#include "traces/context.h"
#include "traces/global.h"
#include "traces/in_memory_exporter.h"
#include "traces/log_trace_ids.h"
#include "traces/propagation.h"
#include "traces/provider.h"
#include "traces/simple_processor.h"
#include "traces/tracer_lookup.h"

namespace pixtrand::traces {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A provider wired to an in-memory exporter. The fixture keeps its own reference to the exporter,
// so a test can still read it after the provider has shut down. Span names need to be unique only
// within one fixture.
struct Fixture {
  std::shared_ptr<InMemoryExporter> exporter = std::make_shared<InMemoryExporter>();
  std::shared_ptr<TracerProvider> provider;
  base::Context root;

  // A null sampler leaves the choice to the provider. The tests below count on that default
  // recording spans without a parent and following the sampled flag of a remote one.
  explicit Fixture(std::shared_ptr<const Sampler> sampler = nullptr) {
    TracerProviderOptions opts;
    // The tests read the exporter right after a span ends, without a flush, so a processor that
    // collects spans for later export would make them fail.
    opts.processors.push_back(std::make_shared<SimpleSpanProcessor>(exporter));
    opts.sampler = std::move(sampler);
    provider = std::make_shared<TracerProvider>(std::move(opts));
    // The root scope holds the provider but no span, so a span started directly from it has no
    // parent.
    root = WithTracerProvider(base::Context::Background(), provider);
  }

  // Goes through the whole list instead of stopping at the first match, so a span exported twice
  // is caught at the second hit. Both checks are non-fatal: without a match the caller gets null,
  // with two matches the later one.
  std::shared_ptr<const SpanData> Only(const std::string& name) const {
    std::shared_ptr<const SpanData> found;
    for (const auto& s : exporter->Spans()) {
      if (s->name == name) {
        EXPECT_EQ(found, nullptr) << "two spans named " << name;
        found = s;
      }
    }
    EXPECT_NE(found, nullptr) << "no span named " << name;
    return found;
  }
};

// ctx1 carries http-request and ctx2 carries Recovery. Both leaves start from ctx2, which makes
// them siblings; starting the second from ctx3 would have nested it under the first.
TEST(SpanTest, ChildrenNestUnderTheScopeSpan) {
  Fixture f;
  {
    auto [ctx1, root] =
        TracerFromContext(f.root, kAPITracerName)
            ->Start(f.root, "http-request", {.kind = SpanKind::kServer, .attributes = {{"a", 1}}});
    // Declared after root and therefore destroyed before it: the closing brace ends Recovery
    // first, then http-request.
    auto [ctx2, child] = TracerFromContext(ctx1, kMiddlewareTracerName)->Start(ctx1, "Recovery");
    // Two siblings under the child.
    { auto [ctx3, leaf1] = TracerFromContext(ctx2, kMiddlewareTracerName)->Start(ctx2, "RequireAuthToken"); }
    { auto [ctx3, leaf2] = TracerFromContext(ctx2, kMiddlewareTracerName)->Start(ctx2, "InFlightMetrics"); }
    EXPECT_TRUE(root->IsRecording());
    EXPECT_EQ(SpanContextFromContext(ctx2), child->GetSpanContext());
  }
  std::vector<std::string> order;
  for (const auto& s : f.exporter->Spans()) order.push_back(s->name);
  // Spans arrive in the order they ended, not the order they started. The leaves end in their own
  // braces, so the outermost span comes last.
  EXPECT_THAT(order, ElementsAre("RequireAuthToken", "InFlightMetrics", "Recovery", "http-request"));

  const auto root = f.Only("http-request");
  const auto child = f.Only("Recovery");
  const auto leaf1 = f.Only("RequireAuthToken");
  const auto leaf2 = f.Only("InFlightMetrics");
  EXPECT_TRUE(root->context.IsValid());
  EXPECT_FALSE(root->parent_span_id.IsValid());
  EXPECT_EQ(root->kind, SpanKind::kServer);
  EXPECT_EQ(root->ScopeName(), "pixtrand/pkg/api");
  EXPECT_EQ(child->ScopeName(), "pixtrand/pkg/api/middleware");
  EXPECT_THAT(root->attributes, ElementsAre(KeyValue("a", 1)));
  for (const auto& s : {child, leaf1, leaf2}) EXPECT_EQ(s->context.trace_id, root->context.trace_id);
  EXPECT_EQ(child->parent_span_id, root->context.span_id);
  EXPECT_EQ(leaf1->parent_span_id, child->context.span_id);
  EXPECT_EQ(leaf2->parent_span_id, child->context.span_id);
  // Equal ids would collapse in the set, so a size of 4 proves that the four span ids are
  // distinct.
  EXPECT_EQ((std::set<std::string>{root->context.span_id.Hex(), child->context.span_id.Hex(),
                                   leaf1->context.span_id.Hex(), leaf2->context.span_id.Hex()})
                .size(),
            4u);
  // The comparison allows equality because two clock readings close together can give the same
  // time.
  EXPECT_LE(root->start_time, child->start_time);
  EXPECT_LE(child->end_time, root->end_time);
  EXPECT_TRUE(root->context.IsSampled());
}

// Spans leave by an explicit End, an exception, an early return and a moved handle. A second end
// on one of these ways would show up as an extra name in the exported list.
TEST(SpanTest, EndsExactlyOnceOnEveryWayOut) {
  Fixture f;
  auto tracer = TracerFromContext(f.root, kServiceTracerName);
  {
    auto [ctx, span] = tracer->Start(f.root, "explicit");
    // The handle ends the span but still points to it, so the calls through the arrow are allowed.
    // The second End must export nothing more, and the late attribute must be missing from the
    // exported data.
    span.End();
    span->SetAttribute({"late", true});  // ignored after End
    span->End();
    EXPECT_FALSE(span->IsRecording());
  }  // the destructor does not end it again
  try {
    // Unwinding destroys the handle before the catch block runs, so the span has already ended
    // there.
    auto [ctx, span] = tracer->Start(f.root, "thrown");
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  // With leave set, the lambda returns while the span is open, and the handle's destructor ends
  // it. The returned number plays no part in the test.
  auto early = [&](bool leave) {
    auto [ctx, span] = tracer->Start(f.root, "early-return");
    if (leave) return 1;
    return 2;
  };
  early(true);
  // Moving the handle moves the duty, it does not add an end.
  {
    auto started = tracer->Start(f.root, "moved");
    // other is destroyed before started and ends the span. The emptied started.span must then do
    // nothing, or "moved" would be listed twice.
    ScopedSpan other = std::move(started.span);
  }

  std::vector<std::string> names;
  for (const auto& s : f.exporter->Spans()) names.push_back(s->name);
  EXPECT_THAT(names, ElementsAre("explicit", "thrown", "early-return", "moved"));
  EXPECT_TRUE(f.Only("explicit")->attributes.empty());
  EXPECT_GE(f.Only("thrown")->end_time, f.Only("thrown")->start_time);
}

TEST(SpanTest, StatusAndRecordedErrors) {
  Fixture f;
  auto tracer = TracerFromContext(f.root, kServiceTracerName);
  const base::Error cause = base::Error::New("timed out waiting for readiness");
  {
    auto [ctx, span] = tracer->Start(f.root, "failed");
    // One call leaves two marks on the exported span: an error status and an "exception" event.
    // Both carry the full text, the wrapping message followed by a colon and the cause.
    SetError(*span, base::Error::Wrap("failed to render", cause));
  }
  {
    auto [ctx, span] = tracer->Start(f.root, "error-then-ok");
    // The exported status shows which call wins: kOk replaces the errors before it, and the kError
    // after it no longer changes anything.
    span->SetStatus(StatusCode::kError, "first");
    span->SetStatus(StatusCode::kError, "second");
    span->SetStatus(StatusCode::kUnset);
    EXPECT_TRUE(span->IsRecording());
    span->SetStatus(StatusCode::kOk, "recovered");
    span->SetStatus(StatusCode::kError, "too late");
  }
  {
    auto [ctx, span] = tracer->Start(f.root, "plain");
    span->AddEvent("checkpoint", {{"n", 2}});
    span->SetAttribute({"k", "v1"});
    // Setting a key again replaces its value, so the export has one k with "v2" and not two
    // entries.
    span->SetAttribute({"k", "v2"});
  }
  const auto failed = f.Only("failed");
  EXPECT_EQ(failed->status,
            (Status{StatusCode::kError, "failed to render: timed out waiting for readiness"}));
  // Fatal on purpose, because the next lines index the first event.
  ASSERT_EQ(failed->events.size(), 1u);
  EXPECT_EQ(failed->events[0].name, "exception");
  EXPECT_THAT(
      failed->events[0].attributes,
      ElementsAre(KeyValue("exception.message", "failed to render: timed out waiting for readiness")));

  EXPECT_EQ(f.Only("error-then-ok")->status, (Status{StatusCode::kOk, "recovered"}));

  const auto plain = f.Only("plain");
  EXPECT_EQ(plain->status.code, StatusCode::kUnset);
  EXPECT_THAT(plain->attributes, ElementsAre(KeyValue("k", "v2")));
  ASSERT_EQ(plain->events.size(), 1u);
  EXPECT_EQ(plain->events[0].name, "checkpoint");
}

TEST(SpanTest, ConcurrentUpdatesAndEndsExportOnce) {
  Fixture f;
  auto started = TracerFromContext(f.root, kServiceTracerName)->Start(f.root, "shared");
  // The threads copy this pointer, so the span stays alive for them independently of the handle,
  // which remains usable for its own End below.
  std::shared_ptr<Span> span = started.span.get();
  {
    // Each jthread joins in its destructor, so the closing brace waits for the four tasks before
    // the handle ends the span.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 4; ++t) {
      tasks.emplace_back([span, t] {
        for (int i = 0; i < 200; ++i) {
          span->SetAttribute({"task" + std::to_string(t), i});
          span->AddEvent("tick");
        }
        // The first task to finish ends the span while others may still be updating it. With the
        // handle's call that makes five Ends for a single export.
        span->End();
      });
    }
  }
  started.span.End();
  ASSERT_EQ(f.exporter->Spans().size(), 1u);
  // The tasks offer 800 events, 4 times 200, against the limit of 128.
  EXPECT_LE(f.exporter->Spans()[0]->events.size(), 128u);  // bounded
}

// Literal keys are kept by reference; a writable buffer must be copied
// explicitly, so it cannot be kept by mistake.
static_assert(std::is_constructible_v<AttributeKey, const char (&)[8]>);
// A writable array converts to std::string_view as well, so the string_view constructor alone
// would accept it; the type has to rule it out expressly for this to hold.
static_assert(!std::is_constructible_v<AttributeKey, char (&)[8]>);
static_assert(std::is_constructible_v<AttributeKey, std::string_view>);

// Attributes given at start are kept as if set one by one: a repeated key
// (literal or not) keeps its first place and its last value, and no more
// than 128 stay.
TEST(SpanTest, StartAttributesMergeRepeatedKeysAndAreBounded) {
  Fixture f;
  // Five entries with three keys: a stays at index 0 with value 2, b stays at index 1 with "y",
  // and c takes index 2.
  Attributes given = {{"a", 1}, {"b", "x"}, {std::string("a"), 2}, {"c", true}, {std::string_view("b"), "y"}};
  // Three places are taken, so 125 of these 200 keys fit: k0 lands at index 3 and k124 at index
  // 127, and the rest are dropped.
  for (int i = 0; i < 200; ++i) given.emplace_back("k" + std::to_string(i), i);
  auto started = TracerFromContext(f.root, kServiceTracerName)
                     ->Start(f.root, "with-attributes", {.attributes = std::move(given)});
  // The list is full by now, but a is already in it, so its value changes from 2 to 3 in place.
  started.span->SetAttribute({"a", 3});
  started.span.End();
  const auto& attrs = f.Only("with-attributes")->attributes;
  ASSERT_EQ(attrs.size(), 128u);
  EXPECT_EQ(attrs[0], KeyValue("a", 3));
  EXPECT_EQ(attrs[1], KeyValue("b", "y"));
  EXPECT_EQ(attrs[2], KeyValue("c", true));
  EXPECT_EQ(attrs[3], KeyValue("k0", 0));
  EXPECT_EQ(attrs[127], KeyValue("k124", 124));
}

// Tracers are looked up without a lock while others are added.
TEST(TracerLookupTest, OneTracerPerNameFromManyThreads) {
  Fixture f;
  // Each thread writes its own element, so the vector needs no lock, and the joins at the closing
  // brace make the writes visible to the checks.
  std::vector<std::shared_ptr<const Tracer>> seen(8);
  {
    std::vector<std::jthread> tasks;
    for (size_t t = 0; t < seen.size(); ++t) {
      tasks.emplace_back([&f, &seen, t] {
        // The threads ask for the same 50 names at once, so adding a tracer races with looking one
        // up.
        for (int i = 0; i < 50; ++i) (void)f.provider->GetTracer("scope-" + std::to_string(i));
        seen[t] = f.provider->GetTracer("scope-7");
      });
    }
  }
  // Shared pointers compare by address, so two tracers built for the same name would differ here.
  for (const auto& tracer : seen) EXPECT_EQ(tracer, seen[0]);
  auto [ctx, span] = seen[0]->Start(f.root, "from-a-looked-up-tracer");
  span.End();
  EXPECT_EQ(f.Only("from-a-looked-up-tracer")->ScopeName(), "scope-7");
}

TEST(TracerLookupTest, NoProviderMeansNoopTracer) {
  const base::Context bare = base::Context::Background();
  auto [ctx, span] = TracerFromContext(bare, kServiceTracerName)->Start(bare, "BrowserService.Render");
  EXPECT_FALSE(span->IsRecording());
  EXPECT_FALSE(span->GetSpanContext().trace_id.IsValid());
  EXPECT_EQ(SpanContextFromContext(ctx).trace_id.Hex(), std::string(32, '0'));
  span->SetStatus(StatusCode::kError, "nothing happens");  // harmless

  // Not even a process-wide provider is used by the lookup.
  Fixture f;
  // A process-wide provider now exists while bare still holds none, so the two ways to get a
  // tracer must give different results.
  SetTracerProvider(f.provider);
  auto [ctx2, span2] = TracerFromContext(bare, kServiceTracerName)->Start(bare, "outside");
  EXPECT_FALSE(span2->IsRecording());
  // The object Start returns lives until the end of the statement, so the span is still open when
  // it is asked.
  EXPECT_TRUE(GlobalTracer(kAPITracerName)->Start(bare, "global").span->IsRecording());
  // The setting would outlast this test, so it is cleared for the tests that run later in the
  // process.
  SetTracerProvider(nullptr);
  EXPECT_FALSE(GlobalTracer(kAPITracerName)->Start(bare, "gone").span->IsRecording());
}

TEST(TracerLookupTest, ProviderIsFoundThroughAnyNumberOfScopes) {
  Fixture f;
  auto c1 = base::WithCancel(f.root);
  // The key is the address, not the number stored there, so this entry must not hide the provider
  // further up.
  static const int kOtherKey = 0;
  const base::Context c2 = base::WithValue(c1.ctx, &kOtherKey, 7);
  // An hour is far longer than the test takes, so the deadline cannot pass during it.
  auto c3 = base::WithTimeout(c2, std::chrono::hours(1));
  auto tracer = TracerFromContext(c3.ctx, kServiceTracerName);
  EXPECT_EQ(tracer, f.provider->GetTracer(kServiceTracerName));  // one tracer per name
  EXPECT_TRUE(tracer->Start(c3.ctx, "deep").span->IsRecording());
  c1.cancel();
  c3.cancel();
}

// A no-op span passes on the trace it was given, so work started from its scope stays in the
// caller's trace. With new_root there is nothing to pass on, and the context is invalid.
TEST(TracerLookupTest, NoopTracerKeepsAValidParentContext) {
  SpanContext remote;
  remote.trace_id = TraceID::FromHex("4bf92f3577b34da6a3ce929d0e0e4736").value();
  remote.span_id = SpanID::FromHex("00f067aa0ba902b7").value();
  remote.flags.value = TraceFlags::kSampled;
  const base::Context parent = ContextWithRemoteSpanContext(base::Context::Background(), remote);
  auto [ctx, span] = NoopTracer()->Start(parent, "noop");
  EXPECT_FALSE(span->IsRecording());
  EXPECT_EQ(SpanContextFromContext(ctx).trace_id, remote.trace_id);
  EXPECT_FALSE(NoopTracer()->Start(parent, "root", {.new_root = true}).span->GetSpanContext().IsValid());
}

TEST(SamplerTest, ParentBasedFollowsTheRemoteParent) {
  Fixture f;
  SpanContext remote;
  remote.trace_id = TraceID::FromHex("0af7651916cd43dd8448eb211c80319c").value();
  remote.span_id = SpanID::FromHex("b7ad6b7169203331").value();
  remote.flags.value = 0;  // not sampled upstream
  // Built on f.root, so one scope supplies both the provider and the remote parent.
  const base::Context parent = ContextWithRemoteSpanContext(f.root, remote);
  auto tracer = TracerFromContext(parent, kAPITracerName);
  {
    auto [ctx, span] = tracer->Start(parent, "unsampled-child");
    // An unsampled span is not recorded, yet it gets a span id of its own within the remote trace
    // and carries the cleared flag onward.
    EXPECT_FALSE(span->IsRecording());
    EXPECT_EQ(span->GetSpanContext().trace_id, remote.trace_id);
    EXPECT_NE(span->GetSpanContext().span_id, remote.span_id);
    EXPECT_FALSE(span->GetSpanContext().IsSampled());
  }
  // The changed flag needs a new scope, while the same tracer can serve again: the decision
  // follows the scope passed to Start.
  remote.flags.value = TraceFlags::kSampled;
  { auto [ctx, span] = tracer->Start(ContextWithRemoteSpanContext(f.root, remote), "sampled-child"); }
  EXPECT_EQ(f.exporter->Spans().size(), 1u);
  const auto child = f.Only("sampled-child");
  EXPECT_EQ(child->parent_span_id, remote.span_id);
  EXPECT_TRUE(child->parent_remote);

  Fixture off(AlwaysOff());
  EXPECT_FALSE(TracerFromContext(off.root, "x")->Start(off.root, "dropped").span->IsRecording());
}

TEST(ProviderTest, ShutdownStopsRecordingAndShutsExportersDown) {
  Fixture f;
  auto tracer = TracerFromContext(f.root, kServiceTracerName);
  // Stays open across the shutdown. Ending it afterwards must not reach the exporter, which is
  // checked by the empty list.
  auto open = tracer->Start(f.root, "open-at-shutdown");
  ASSERT_TRUE(f.provider->Shutdown(base::Context::Background()).has_value());
  EXPECT_TRUE(f.exporter->IsShutdown());
  EXPECT_FALSE(tracer->Start(f.root, "after").span->IsRecording());
  open.span.End();
  EXPECT_TRUE(f.exporter->Spans().empty());
  EXPECT_TRUE(f.provider->Shutdown(base::Context::Background()).has_value());  // idempotent
}

TEST(IDTest, RandomIdsAreValidAndDistinctAcrossThreads) {
  // Each thread has its own set and generator. Generators that started alike would produce the
  // same ids, and the merged set would fall short of 4 times 2000.
  std::vector<std::set<std::string>> seen(4);
  {
    std::vector<std::jthread> threads;
    for (auto& s : seen) {
      threads.emplace_back([&s] {
        RandomIDGenerator gen;
        for (int i = 0; i < 2000; ++i) {
          const TraceID t = gen.NewTraceID();
          EXPECT_TRUE(t.IsValid());
          EXPECT_TRUE(gen.NewSpanID().IsValid());
          s.insert(t.Hex());
        }
      });
    }
  }
  std::set<std::string> all;
  for (const auto& s : seen) all.insert(s.begin(), s.end());
  EXPECT_EQ(all.size(), 8000u);
}

TEST(IDTest, HexRoundTripIsLowerCaseOnly) {
  EXPECT_EQ(TraceID::FromHex("4bf92f3577b34da6a3ce929d0e0e4736")->Hex(), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_FALSE(TraceID::FromHex("4BF92F3577B34DA6A3CE929D0E0E4736").has_value());
  // One digit too few and, on the next line, one too many are both refused. Sixteen zeros do parse
  // but give an invalid id, so a successful parse does not prove that an id is usable.
  EXPECT_FALSE(SpanID::FromHex("00f067aa0ba902b").has_value());
  EXPECT_FALSE(SpanID::FromHex("00000000000000000").has_value());
  EXPECT_FALSE(SpanID::FromHex("0000000000000000")->IsValid());
}

// The sink's callback keeps the address of this object, so a Capture must stay where it was built
// and outlive the loggers that write to it.
struct Capture {
  std::string out;
  std::shared_ptr<base::log::Sink> sink =
      std::make_shared<base::log::Sink>([this](std::string_view l) { out += l; });
};

TEST(LogTraceIDTest, TraceIdIsLastOnlyWithAValidSpan) {
  InstallLogTraceIDs();
  Capture cap;
  base::log::Logger logger(std::make_shared<base::log::TraceHandler>(
      std::make_shared<base::log::TextHandler>(cap.sink, base::log::Level::kDebug, false)));
  // Attributes bound here come before those of the single call, and the trace id follows both.
  auto bound = logger.With({{"service", "browser"}});

  Fixture f;
  auto [ctx, span] = TracerFromContext(f.root, kAPITracerName)->Start(f.root, "http-request");
  const std::string trace_id = span->GetSpanContext().trace_id.Hex();
  bound.Info(ctx, "request complete", {{"status", 200}});
  // Comparing just the end of the output leaves open what stands before the level.
  EXPECT_THAT(
      cap.out,
      ::testing::EndsWith(
          " level=INFO msg=\"request complete\" service=browser status=200 trace_id=" + trace_id + "\n"));

  // The first line contains a trace id, so it has to go before the check that none appears. The
  // next three lines cover a no-op span, no scope, and a scope with a provider but no span.
  cap.out.clear();
  const base::Context bare = base::Context::Background();
  auto [noop_ctx, noop] = TracerFromContext(bare, kAPITracerName)->Start(bare, "http-request");
  bound.Info(noop_ctx, "request complete", {{"status", 200}});
  bound.Info("no scope at all");
  bound.Info(f.root, "provider but no span");
  EXPECT_THAT(cap.out, ::testing::Not(HasSubstr("trace_id")));
  EXPECT_THAT(cap.out, HasSubstr("msg=\"request complete\" service=browser status=200\n"));

  EXPECT_EQ(LogTraceID(ctx), trace_id);
  EXPECT_EQ(LogTraceID(noop_ctx), "");
}

}  // namespace
}  // namespace pixtrand::traces
