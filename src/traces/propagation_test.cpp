/*
 * Exercises trace context propagation in both directions: span contexts are injected and compared
 * with the exact header text, and header text is extracted and compared with the resulting span
 * context. One test runs a real provider between the two, so that an incoming parent, a started
 * span and the outgoing header can be checked against each other. The others work on headers and
 * contexts alone. The last test replaces the process-wide propagator and relies on nothing having
 * set one before it.
 */
#include "traces/propagation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "traces/context.h"
#include "traces/global.h"
#include "traces/in_memory_exporter.h"
#include "traces/provider.h"
#include "traces/simple_processor.h"
#include "traces/tracer_lookup.h"

namespace pixtrand::traces {
namespace {

// 32 and 16 lower-case hex digits, the exact field widths. Both contain letters, so an upper-case
// form really differs.
const std::string kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
const std::string kSpan = "00f067aa0ba902b7";

// Starts from the background scope, which holds no span, so a valid result can only come from the
// headers.
SpanContext Extracted(const std::map<std::string, std::string>& headers) {
  return SpanContextFromContext(
      TraceContextPropagator().Extract(base::Context::Background(), MapCarrier(headers)));
}

TEST(TraceContextTest, InjectThenExtractRoundTrips) {
  SpanContext sc;
  sc.trace_id = *TraceID::FromHex(kTrace);
  sc.span_id = *SpanID::FromHex(kSpan);
  sc.flags.value = TraceFlags::kSampled;
  sc.state = *TraceState::Parse("congo=t61rcWkgMzE,rojo=00f067aa0ba902b7");
  const base::Context ctx =
      ContextWithSpan(base::Context::Background(), std::make_shared<NonRecordingSpan>(sc));

  TraceContextPropagator prop;
  MapCarrier carrier;
  prop.Inject(ctx, carrier);
  EXPECT_THAT(carrier.Keys(), ::testing::ElementsAre("traceparent", "tracestate"));
  EXPECT_EQ(carrier.Get("traceparent"), "00-" + kTrace + "-" + kSpan + "-01");
  EXPECT_EQ(carrier.Get("tracestate"), "congo=t61rcWkgMzE,rojo=00f067aa0ba902b7");

  const SpanContext back = SpanContextFromContext(prop.Extract(base::Context::Background(), carrier));
  SpanContext want = sc;
  // Extract marks what it reads as remote; this is the only field expected to differ from the
  // injected context.
  want.remote = true;
  EXPECT_EQ(back, want);
  EXPECT_THAT(prop.Fields(), ::testing::ElementsAre("traceparent", "tracestate"));
}

TEST(TraceContextTest, ServerSpanContinuesTheIncomingTrace) {
  auto exporter = std::make_shared<InMemoryExporter>();
  TracerProviderOptions opts;
  opts.processors.push_back(std::make_shared<SimpleSpanProcessor>(exporter));
  auto provider = std::make_shared<TracerProvider>(std::move(opts));
  // Extract returns a child of root, so the provider put here is still found when the tracer is
  // looked up from the extracted scope.
  const base::Context root = WithTracerProvider(base::Context::Background(), provider);

  TraceContextPropagator prop;
  const base::Context in =
      prop.Extract(root, MapCarrier({{"traceparent", "00-" + kTrace + "-" + kSpan + "-01"}}));
  MapCarrier reply;
  {
    // The span ends at the closing brace, and the simple processor exports it right there, so the
    // exporter can be read afterwards without a flush. Injecting ctx rather than in sends the new
    // span's id.
    auto [ctx, span] =
        TracerFromContext(in, kAPITracerName)->Start(in, "http-request", {.kind = SpanKind::kServer});
    prop.Inject(ctx, reply);
  }
  const std::string tp = reply.Get("traceparent").value();
  // Offsets: "00-" takes 3 characters, the trace id 32 and a dash 1, so the span id starts at 36;
  // its 16 digits end at 52, where "-01" follows.
  EXPECT_EQ(tp.substr(0, 36), "00-" + kTrace + "-");
  EXPECT_NE(tp.substr(36, 16), kSpan);
  EXPECT_EQ(tp.substr(52), "-01");
  EXPECT_FALSE(reply.Get("tracestate").has_value());
  ASSERT_EQ(exporter->Spans().size(), 1u);
  EXPECT_EQ(exporter->Spans()[0]->parent_span_id.Hex(), kSpan);
  EXPECT_EQ(exporter->Spans()[0]->context.span_id.Hex(), tp.substr(36, 16));
}

TEST(TraceContextTest, MalformedTraceparentIsIgnored) {
  // Right length and valid hex, so these ids can be refused only for being all zero.
  const std::string zeros32(32, '0'), zeros16(16, '0');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"version ff", "ff-" + kTrace + "-" + kSpan + "-01"},
      {"all-zero trace id", "00-" + zeros32 + "-" + kSpan + "-01"},
      {"all-zero parent id", "00-" + kTrace + "-" + zeros16 + "-01"},
      {"short trace id", "00-" + kTrace.substr(1) + "-" + kSpan + "-01"},
      {"long trace id", "00-" + kTrace + "a-" + kSpan + "-01"},
      {"short parent id", "00-" + kTrace + "-" + kSpan.substr(1) + "-01"},
      {"long parent id", "00-" + kTrace + "-" + kSpan + "0-01"},
      {"one-digit flags", "00-" + kTrace + "-" + kSpan + "-1"},
      {"one-digit version", "0-" + kTrace + "-" + kSpan + "-01"},
      {"uppercase trace id", "00-4BF92F3577B34DA6A3CE929D0E0E4736-" + kSpan + "-01"},
      {"uppercase parent id", "00-" + kTrace + "-00F067AA0BA902B7-01"},
      {"uppercase version", "0A-" + kTrace + "-" + kSpan + "-01"},
      {"uppercase flags", "00-" + kTrace + "-" + kSpan + "-0A"},
      {"non-hex trace id", "00-4bf92f3577b34da6a3ce929d0e0e473g-" + kSpan + "-01"},
      {"wrong separator", "00_" + kTrace + "-" + kSpan + "-01"},
      {"version 00 with trailing data", "00-" + kTrace + "-" + kSpan + "-01-extra"},
      {"later version without separator", "01-" + kTrace + "-" + kSpan + "-01extra"},
      {"missing flags", "00-" + kTrace + "-" + kSpan},
      {"empty", ""},
      {"blank padding", " 00-" + kTrace + "-" + kSpan + "-01"},
  };
  for (const auto& [what, tp] : cases) {
    SCOPED_TRACE(what);
    EXPECT_FALSE(ParseTraceParent(tp).has_value()) << tp;
    // The tracestate is well-formed on its own, so an empty state shows that it was dropped
    // because of the traceparent.
    const SpanContext sc = Extracted({{"traceparent", tp}, {"tracestate", "rojo=1"}});
    EXPECT_FALSE(sc.IsValid());
    EXPECT_TRUE(sc.state.Empty());
  }
}

TEST(TraceContextTest, FlagsAndLaterVersions) {
  // Only the sampled flag is carried.
  const auto sampled = ParseTraceParent("00-" + kTrace + "-" + kSpan + "-03");
  ASSERT_TRUE(sampled.has_value());
  // Flags 03 have two bits set; only the lowest survives, giving 01.
  EXPECT_EQ(sampled->flags.value, TraceFlags::kSampled);
  const auto unsampled = ParseTraceParent("00-" + kTrace + "-" + kSpan + "-00");
  ASSERT_TRUE(unsampled.has_value());
  EXPECT_FALSE(unsampled->IsSampled());
  // A later version may carry more fields after a dash.
  const auto later = ParseTraceParent("cc-" + kTrace + "-" + kSpan + "-01-what-the-future-holds");
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->trace_id.Hex(), kTrace);
  EXPECT_TRUE(ParseTraceParent("01-" + kTrace + "-" + kSpan + "-01").has_value());
}

TEST(TraceContextTest, TracestateIsValidatedSeparately) {
  const std::string tp = "00-" + kTrace + "-" + kSpan + "-01";
  std::string many;
  // Builds "k0=v,k1=v" up to "k32=v": the keys are distinct, so only the count, one above the
  // limit of 32, is wrong.
  for (int i = 0; i < 33; ++i) many += (i ? "," : "") + std::string("k") + std::to_string(i) + "=v";
  // One bad member discards the whole list: "rojo=1,rojo=2" leaves nothing, not the first entry.
  // The system id in the last case has 15 characters, one too many.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"uppercase key", "Rojo=1"},
      {"duplicate key", "rojo=1,rojo=2"},
      {"33 members", many},
      {"no value", "rojo="},
      {"no equals", "rojo"},
      {"value with equals", "rojo=a=b"},
      {"key with digit first", "1rojo=1"},
      {"system id too long", "t@abcdefghijklmno=1"},
  };
  for (const auto& [what, ts] : bad) {
    SCOPED_TRACE(what);
    const SpanContext sc = Extracted({{"traceparent", tp}, {"tracestate", ts}});
    EXPECT_TRUE(sc.IsValid());  // the traceparent still counts
    EXPECT_TRUE(sc.state.Empty());
  }
  // Blanks around members are trimmed and the empty member is skipped, while the blank inside "a
  // b" stays. A key may start with a digit when it has an "@" part, unlike "1rojo" above.
  const SpanContext ok =
      Extracted({{"traceparent", tp}, {"tracestate", " rojo=00f067aa0ba902b7 ,, 1t@sys=a b ,congo=x"}});
  EXPECT_EQ(ok.state.String(), "rojo=00f067aa0ba902b7,1t@sys=a b,congo=x");
  EXPECT_EQ(ok.state.Get("congo"), "x");

  // Inserting an existing key replaces its value and moves it to the front; the others keep their
  // order.
  auto inserted = ok.state.Insert("congo", "y");
  ASSERT_TRUE(inserted.has_value());
  EXPECT_EQ(inserted->String(), "congo=y,rojo=00f067aa0ba902b7,1t@sys=a b");
  EXPECT_FALSE(ok.state.Insert("BAD", "y").has_value());
}

TEST(TraceContextTest, NothingIsInjectedWithoutAValidSpan) {
  MapCarrier carrier;
  TraceContextPropagator().Inject(base::Context::Background(), carrier);
  EXPECT_TRUE(carrier.Keys().empty());
  // Without tracing the process-wide propagator is a no-op both ways.
  SpanContext sc;
  sc.trace_id = *TraceID::FromHex(kTrace);
  sc.span_id = *SpanID::FromHex(kSpan);
  const base::Context ctx =
      ContextWithSpan(base::Context::Background(), std::make_shared<NonRecordingSpan>(sc));
  GetTextMapPropagator()->Inject(ctx, carrier);
  EXPECT_TRUE(carrier.Keys().empty());
  // The traceparent is valid, so the invalid result is due to the no-op propagator alone.
  const base::Context in = GetTextMapPropagator()->Extract(
      base::Context::Background(), MapCarrier({{"traceparent", "00-" + kTrace + "-" + kSpan + "-01"}}));
  EXPECT_FALSE(SpanContextFromContext(in).IsValid());

  SetTextMapPropagator(std::make_shared<TraceContextPropagator>());
  GetTextMapPropagator()->Inject(ctx, carrier);
  // The same scope is now written, with flags 00 because sc never had its sampled flag set.
  EXPECT_EQ(carrier.Get("traceparent"), "00-" + kTrace + "-" + kSpan + "-00");
  // The propagator outlives this test, so it is reset for tests that run later in the process. The
  // checks above are EXPECTs, which do not return early and skip this.
  SetTextMapPropagator(nullptr);
}

}  // namespace
}  // namespace pixtrand::traces
