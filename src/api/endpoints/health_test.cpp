/*
 * Runs the health handler once against a recorder and an in-memory exporter, then checks the reply
 * and the one span it leaves.
 */
#include "api/endpoints/health.h"

#include <gtest/gtest.h>

#include "api/http/recorder.h"
#include "traces/in_memory_exporter.h"
#include "traces/provider.h"
#include "traces/simple_processor.h"
#include "traces/tracer_lookup.h"

namespace pixtrand::api {
namespace {

TEST(HandleGetHealthz, AnswersOKInItsOwnSpan) {
  auto exporter = std::make_shared<traces::InMemoryExporter>();
  auto provider = std::make_shared<traces::TracerProvider>(
      traces::TracerProviderOptions{.processors = {std::make_shared<traces::SimpleSpanProcessor>(exporter)}});
  // The provider travels in the request's context, where the handler looks up its tracer.
  Request r("GET", "/healthz", traces::WithTracerProvider(base::Context::Background(), provider));
  ResponseRecorder w;
  HandleGetHealthz(w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "OK");
  const auto spans = exporter->Spans();
  // ASSERT, because spans[0] is read next and must exist.
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]->name, "HandleGetHealthz");
  EXPECT_EQ(spans[0]->ScopeName(), traces::kAPITracerName);
  (void)provider->Shutdown(base::Context::Background());
}

}  // namespace
}  // namespace pixtrand::api
