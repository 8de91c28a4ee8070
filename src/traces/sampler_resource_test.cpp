/*
 * Checks how samplers, resources and batch options follow from environment variables, and how the
 * ratio sampler behaves over many trace identifiers. The variables come from maps passed in by
 * each test, so the results do not depend on the environment of the test run. Where bad input
 * should fall back to a default, the captured log shows whether a warning was written.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "captured_log.h"
#include "traces/batch_processor.h"
#include "traces/resource.h"
#include "traces/sampler.h"

namespace pixtrand::traces {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

using capturedLog = testing::CapturedLog;

// Description serves as the probe: it names the chosen sampler, its nested root and its ratio, so
// one string comparison covers the whole construction.
TEST(SamplerFromEnvTest, Table) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string description;
    bool warns = false;
  };
  // A ratio of 1 becomes AlwaysOn, so "traceidratio" without an argument expects "AlwaysOnSampler"
  // and no warning. "1.5" and "half" end at the same sampler, and only the warning tells them
  // apart.
  const Case cases[] = {
      {.env = {}, .description = "ParentBased{root:AlwaysOnSampler}"},
      {.env = {{"OTEL_TRACES_SAMPLER", ""}}, .description = "ParentBased{root:AlwaysOnSampler}"},
      {.env = {{"OTEL_TRACES_SAMPLER", "always_on"}}, .description = "AlwaysOnSampler"},
      {.env = {{"OTEL_TRACES_SAMPLER", "always_off"}}, .description = "AlwaysOffSampler"},
      {.env = {{"OTEL_TRACES_SAMPLER", "parentbased_always_off"}},
       .description = "ParentBased{root:AlwaysOffSampler}"},
      {.env = {{"OTEL_TRACES_SAMPLER", "traceidratio"}, {"OTEL_TRACES_SAMPLER_ARG", "0.25"}},
       .description = "TraceIDRatioBased{0.25}"},
      {.env = {{"OTEL_TRACES_SAMPLER", "parentbased_traceidratio"}, {"OTEL_TRACES_SAMPLER_ARG", "0.5"}},
       .description = "ParentBased{root:TraceIDRatioBased{0.5}}"},
      {.env = {{"OTEL_TRACES_SAMPLER", "traceidratio"}}, .description = "AlwaysOnSampler"},
      {.env = {{"OTEL_TRACES_SAMPLER", "traceidratio"}, {"OTEL_TRACES_SAMPLER_ARG", "1.5"}},
       .description = "AlwaysOnSampler",
       .warns = true},
      {.env = {{"OTEL_TRACES_SAMPLER", "traceidratio"}, {"OTEL_TRACES_SAMPLER_ARG", "half"}},
       .description = "AlwaysOnSampler",
       .warns = true},
      {.env = {{"OTEL_TRACES_SAMPLER", "jaeger_remote"}},
       .description = "ParentBased{root:AlwaysOnSampler}",
       .warns = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    // Created per case, so that a warning from one case is not counted in the next.
    capturedLog log;
    EXPECT_EQ(SamplerFromEnv(MapEnv(c.env))->Description(), c.description);
    EXPECT_EQ(log.Lines("level=WARN").size(), c.warns ? 1u : 0u);
  }
}

TEST(SamplerTest, TraceIDRatioSamplesThatShareOfTraces) {
  RandomIDGenerator ids;
  const auto sampler = TraceIDRatioBased(0.25);
  // SamplingParameters holds references, so the parent and the attributes are named objects that
  // outlive the calls in the loop.
  const SpanContext parent;
  const Attributes attrs;
  int sampled = 0;
  constexpr int kTraces = 20000;
  for (int i = 0; i < kTraces; ++i) {
    const TraceID id = ids.NewTraceID();
    const auto d = sampler->ShouldSample({parent, id, "x", SpanKind::kInternal, attrs});
    // The same trace identifier always gets the same decision.
    EXPECT_EQ(d, sampler->ShouldSample({parent, id, "y", SpanKind::kServer, attrs}));
    sampled += d == SamplingDecision::kRecordAndSample;
  }
  // With 20000 random identifiers the standard deviation of the share is about 0.003, so a
  // tolerance of 0.03 leaves roughly ten deviations and chance failures are negligible.
  EXPECT_NEAR(sampled / double(kTraces), 0.25, 0.03);
  // One identifier is enough here: a ratio of 0 makes the bound 0, and no unsigned number is below
  // it.
  EXPECT_EQ(TraceIDRatioBased(0)->ShouldSample({parent, ids.NewTraceID(), "x", SpanKind::kInternal, attrs}),
            SamplingDecision::kDrop);
}

TEST(ResourceTest, DefaultAndEnvironment) {
  auto plain = DefaultResource(MapEnv());
  ASSERT_TRUE(plain);
  const auto* name = plain->Find("service.name");
  ASSERT_NE(name, nullptr);
  // Only the prefix is compared, because the rest is the name of whichever binary runs the test.
  EXPECT_TRUE(std::get<std::string>(*name).starts_with("unknown_service:")) << std::get<std::string>(*name);
  EXPECT_EQ(std::get<std::string>(*plain->Find("telemetry.sdk.language")), "cpp");

  // service.name has three sources here: the built-in default, the list and OTEL_SERVICE_NAME,
  // which must win. The space after the first comma exercises trimming, and %2C shows that an
  // encoded comma does not split the item.
  auto env = DefaultResource(
      MapEnv({{"OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=prod, service.name=from-attrs,team=a%2Cb"},
              {"OTEL_SERVICE_NAME", "from-service-name"}}));
  ASSERT_TRUE(env);
  EXPECT_EQ(std::get<std::string>(*env->Find("deployment.environment")), "prod");
  EXPECT_EQ(std::get<std::string>(*env->Find("team")), "a,b");
  EXPECT_EQ(std::get<std::string>(*env->Find("service.name")), "from-service-name");

  // The default resource carries no schema URL, so this merge cannot conflict and takes the URL of
  // the second resource. Attributes that only the first one has must survive.
  auto merged =
      MergeResources(*env, {.attributes = {{"service.name", "pixtrand"}}, .schema_url = kSemConvSchemaURL});
  ASSERT_TRUE(merged);
  EXPECT_EQ(std::get<std::string>(*merged->Find("service.name")), "pixtrand");
  EXPECT_EQ(std::get<std::string>(*merged->Find("deployment.environment")), "prod");
  EXPECT_EQ(merged->schema_url, "https://opentelemetry.io/schemas/1.37.0");

  // Both URLs are set and differ. The full message is compared, which also fixes the order in
  // which the two are named.
  EXPECT_EQ(MergeResources({.schema_url = "https://opentelemetry.io/schemas/1.4.0"},
                           {.schema_url = kSemConvSchemaURL})
                .error()
                .Message(),
            "conflicting schema URLs \"https://opentelemetry.io/schemas/1.4.0\" and "
            "\"https://opentelemetry.io/schemas/1.37.0\"");
  // One input for each way to be malformed: no "=", an empty key, and an escape whose digits are
  // not hexadecimal.
  for (const char* bad : {"novalue", "=v", "k=%zz"}) {
    SCOPED_TRACE(bad);
    auto r = DefaultResource(MapEnv({{"OTEL_RESOURCE_ATTRIBUTES", std::string(bad)}}));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr("invalid OTEL_RESOURCE_ATTRIBUTES"));
  }
}

TEST(BatchOptionsTest, FromEnvironment) {
  const auto defaults = BatchOptionsFromEnv(MapEnv());
  EXPECT_EQ(defaults.max_queue_size, 2048u);
  EXPECT_EQ(defaults.max_export_batch_size, 512u);
  EXPECT_EQ(defaults.schedule_delay, 5s);
  EXPECT_EQ(defaults.export_timeout, 30s);
  // Capturing starts after the defaults were read, so only the second call can add to the count
  // below.
  capturedLog log;
  // Mixes accepted and refused values: "250" is taken as milliseconds, while "soon" and a batch
  // size of "0" leave their defaults of 30 s and 512. The batch size also stays 512 although the
  // queue size is set to 100, so the expected values are not adjusted to each other.
  const auto set = BatchOptionsFromEnv(MapEnv({{"OTEL_BSP_SCHEDULE_DELAY", "250"},
                                               {"OTEL_BSP_EXPORT_TIMEOUT", "soon"},
                                               {"OTEL_BSP_MAX_QUEUE_SIZE", "100"},
                                               {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "0"}}));
  EXPECT_EQ(set.schedule_delay, 250ms);
  EXPECT_EQ(set.export_timeout, 30s);
  EXPECT_EQ(set.max_queue_size, 100u);
  EXPECT_EQ(set.max_export_batch_size, 512u);
  EXPECT_EQ(log.Lines("OTEL_BSP_EXPORT_TIMEOUT").size(), 1u);
}

}  // namespace
}  // namespace pixtrand::traces
