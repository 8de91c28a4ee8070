/*
 * Checks how a BatchSpanProcessor batches, drops, flushes and shuts down, by ending spans and
 * looking at what the exporter, the drop count and the log show. Where the content matters, an
 * InMemoryExporter keeps the spans; where the worker must be held inside an export, a
 * GatedExporter blocks it until Open or the end of the export's scope. A schedule_delay of an hour
 * takes the timer out of a test, leaving a full batch, a flush or shut-down as the triggers.
 * WaitEntered must precede spans meant to fill the queue, so that the worker has already taken its
 * batch.
 */
#include "traces/batch_processor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/testing/eventually.h"
#include "captured_log.h"
#include "traces/in_memory_exporter.h"
#include "traces/provider.h"
#include "traces/tracer_lookup.h"

namespace pixtrand::traces {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const SpanData> Ended(const std::string& name, bool sampled = true) {
  auto d = std::make_shared<SpanData>();
  d->name = name;
  RandomIDGenerator ids;
  d->context.trace_id = ids.NewTraceID();
  d->context.span_id = ids.NewSpanID();
  d->context.flags.value = sampled ? TraceFlags::kSampled : 0;
  return d;
}

// Keeps the order of e.Spans(), so an ElementsAre on the result checks the export order as well as
// the names.
std::vector<std::string> Names(const InMemoryExporter& e) {
  std::vector<std::string> out;
  for (const auto& s : e.Spans()) out.push_back(s->name);
  return out;
}

// An exporter whose Export waits until released (or until its scope ends).
class GatedExporter final : public SpanExporter {
 public:
  base::Status Export(const base::Context& ctx,
                      const std::vector<std::shared_ptr<const SpanData>>& batch) override {
    std::unique_lock lock(mu_);
    // Counted before the wait, so WaitEntered can return while this export is still held.
    ++entered_;
    cv_.notify_all();
    // The wait gives back up and returns open_ once the scope is stopped: false means it ended
    // with the gate still shut. With the gate open the batch counts as exported even if the scope
    // has ended.
    if (!cv_.wait(lock, ctx.StopToken(), [&] { return open_; })) {
      ++cancelled_;
      return base::Fail(base::Error::Wrap("failed to export", ctx.Err()));
    }
    exported_ += batch.size();
    return base::Ok();
  }
  base::Status Shutdown(const base::Context&) override {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    return base::Ok();
  }
  // n counts Export calls since construction, not calls now in progress.
  void WaitEntered(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  // The gate stays open from here on, so later exports pass without waiting.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  size_t exported() {
    std::lock_guard lock(mu_);
    return exported_;
  }
  int cancelled() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  bool shutdown() {
    std::lock_guard lock(mu_);
    return shutdown_;
  }

 private:
  std::mutex mu_;
  // The _any variant is needed for the wait that takes a stop token; std::condition_variable has
  // none.
  std::condition_variable_any cv_;
  bool open_ = false;
  bool shutdown_ = false;
  int entered_ = 0;
  int cancelled_ = 0;
  // Counts spans, not batches, and leaves out those of cancelled exports.
  size_t exported_ = 0;
};

TEST(BatchSpanProcessorTest, ShutdownExportsWhatIsQueuedThenShutsTheExporterDown) {
  auto exporter = std::make_shared<InMemoryExporter>();
  BatchSpanProcessor p(exporter, {.schedule_delay = 1h});
  p.OnEnd(Ended("a"));
  p.OnEnd(Ended("unsampled", false));
  p.OnEnd(Ended("b"));
  // Holds whatever the worker's timing: two sampled spans are far below the default batch size of
  // 512.
  EXPECT_TRUE(exporter->Spans().empty());  // waiting for the delay
  ASSERT_TRUE(p.Shutdown(base::Context::Background()).has_value());
  EXPECT_THAT(Names(*exporter), ::testing::ElementsAre("a", "b"));
  EXPECT_TRUE(exporter->IsShutdown());

  // After shut-down OnEnd discards the span silently, while a second Shutdown or a flush reports
  // ErrAlreadyShutdown.
  p.OnEnd(Ended("late"));
  EXPECT_EQ(exporter->Spans().size(), 2u);
  EXPECT_TRUE(base::Is(p.Shutdown(base::Context::Background()).error(), ErrAlreadyShutdown));
  EXPECT_TRUE(base::Is(p.ForceFlush(base::Context::Background()).error(), ErrAlreadyShutdown));
}

TEST(BatchSpanProcessorTest, ForceFlushExportsInBatches) {
  auto exporter = std::make_shared<InMemoryExporter>();
  BatchSpanProcessor p(exporter, {.schedule_delay = 1h, .max_export_batch_size = 4});
  // The two full batches may go out before the flush begins; the flush is what sends the last two
  // spans without the hour's delay. The batch count is 3 either way.
  for (int i = 0; i < 10; ++i) p.OnEnd(Ended("s" + std::to_string(i)));
  ASSERT_TRUE(p.ForceFlush(base::Context::Background()).has_value());
  EXPECT_EQ(exporter->Spans().size(), 10u);
  EXPECT_EQ(exporter->Batches(), 3u);  // 4 + 4 + 2
  EXPECT_EQ(p.Dropped(), 0u);
}

TEST(BatchSpanProcessorTest, ExportsOnItsOwnAfterTheDelay) {
  auto exporter = std::make_shared<InMemoryExporter>();
  BatchSpanProcessor p(exporter, {.schedule_delay = 10ms});
  p.OnEnd(Ended("timed"));
  EXPECT_TRUE(base::testing::Eventually([&] { return !exporter->Spans().empty(); }));
  EXPECT_THAT(Names(*exporter), ::testing::ElementsAre("timed"));
}

TEST(BatchSpanProcessorTest, DropsWhenTheQueueIsFull) {
  auto exporter = std::make_shared<GatedExporter>();
  BatchSpanProcessor p(exporter, {.max_queue_size = 2, .schedule_delay = 1h, .max_export_batch_size = 1});
  // With a batch size of 1 this span is taken at once, which leaves both queue places free. Were
  // it still queued when the loop starts, four of the five would be dropped instead of three.
  p.OnEnd(Ended("first"));
  exporter->WaitEntered(1);  // the worker is stuck exporting "first"
  for (int i = 0; i < 5; ++i) p.OnEnd(Ended("more"));
  EXPECT_EQ(p.Dropped(), 3u);  // two fit in the queue
  exporter->Open();
  ASSERT_TRUE(p.Shutdown(base::Context::Background()).has_value());
  // "first" plus the two spans that found a place.
  EXPECT_EQ(exporter->exported(), 3u);
  EXPECT_TRUE(exporter->shutdown());
}

// A stuck exporter never holds up the code that ends spans: a full queue
// drops them, and the drops are reported in one line per interval.
TEST(BatchSpanProcessorTest, FullQueueDropsAreLoggedOncePerInterval) {
  // Declared before the processor and so destroyed after it, when the worker that logs has been
  // joined.
  testing::CapturedLog log;
  auto exporter = std::make_shared<GatedExporter>();
  BatchSpanProcessor p(
      exporter,
      {.max_queue_size = 2, .schedule_delay = 1h, .max_export_batch_size = 1, .drop_log_interval = 1h});
  p.OnEnd(Ended("first"));
  exporter->WaitEntered(1);
  // The gate stays shut throughout the loop, so an OnEnd that waited for the export would be held
  // until the default export_timeout of 30 s, well past the 5 s bound.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) p.OnEnd(Ended("more"));
  // Ending a thousand spans against a stuck exporter takes no waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(p.Dropped(), 998u);
  exporter->Open();
  // Empties the queue, so that the two later spans fit in its two places and add no drops.
  ASSERT_TRUE(p.ForceFlush(base::Context::Background()).has_value());
  for (int i = 0; i < 2; ++i) p.OnEnd(Ended("later"));  // they fit
  ASSERT_TRUE(p.Shutdown(base::Context::Background()).has_value());
  const auto lines = log.Lines("span export queue is full");
  // One line when the worker first saw the drops; none for the later spans,
  // which fitted; the totals agree.
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.Lines());
  EXPECT_THAT(lines[0], ::testing::HasSubstr("level=WARN"));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("dropped=998 dropped_total=998"));
}

// An exporter that throws on its first export: that batch is dropped (and
// counted), with a line, and the next batch is exported.
TEST(BatchSpanProcessorTest, AnExportThatThrowsDropsItsBatchAndTheThreadGoesOn) {
  class ThrowingOnce final : public SpanExporter {
   public:
    base::Status Export(const base::Context& ctx,
                        const std::vector<std::shared_ptr<const SpanData>>& batch) override {
      // exchange returns the old value: false on the first call, which throws, and true
      // afterwards, which forwards the batch. The exception is raised on the worker's thread,
      // where letting it escape would end the process.
      if (!thrown_.exchange(true)) throw std::bad_alloc();
      return spans_.Export(ctx, batch);
    }
    base::Status Shutdown(const base::Context& ctx) override { return spans_.Shutdown(ctx); }
    InMemoryExporter spans_;
    std::atomic<bool> thrown_{false};
  };
  testing::CapturedLog log;
  auto exporter = std::make_shared<ThrowingOnce>();
  // The batch size of 2 puts "lost1" and "lost2" in the batch that throws and leaves "kept" for
  // the one exported at shut-down.
  BatchSpanProcessor p(exporter, {.schedule_delay = 1h, .max_export_batch_size = 2});
  for (const char* name : {"lost1", "lost2", "kept"}) p.OnEnd(Ended(name));
  ASSERT_TRUE(p.Shutdown(base::Context::Background()).has_value());
  EXPECT_THAT(Names(exporter->spans_), ::testing::ElementsAre("kept"));
  EXPECT_EQ(p.Dropped(), 2u);
  const auto lines = log.Lines("unexpected failure in span export, batch dropped");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("spans=2 error=std::bad_alloc"), std::string::npos) << lines[0];
}

TEST(BatchSpanProcessorTest, ShutdownWithAnEndedScopeDoesNotWait) {
  auto exporter = std::make_shared<GatedExporter>();
  auto p = std::make_unique<BatchSpanProcessor>(
      exporter, BatchOptions{.schedule_delay = 1h, .max_export_batch_size = 1});
  p->OnEnd(Ended("stuck"));
  exporter->WaitEntered(1);
  // Stays queued behind the held export and is dropped at shut-down, hence exported() of 0 below.
  p->OnEnd(Ended("queued"));

  // The gate is not opened in this test, so the flush can only end by its deadline. That must not
  // cancel the export: the worker would go on to "queued" and the cancelled count below would
  // reach 2.
  auto flush = base::WithTimeout(base::Context::Background(), 20ms);
  auto flushed = p->ForceFlush(flush.ctx);
  ASSERT_FALSE(flushed.has_value());
  EXPECT_TRUE(base::Is(flushed.error(), base::DeadlineExceeded));
  EXPECT_EQ(flushed.error().Message(), "failed to flush spans: context deadline exceeded");

  auto signalled = base::WithCancel(base::Context::Background());
  signalled.cancel();
  auto st = p->Shutdown(signalled.ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::Canceled));
  // Shutdown may return while the worker is still winding down, so the exporter's counters are
  // read only after this join.
  p.reset();                            // joins the worker
  EXPECT_EQ(exporter->cancelled(), 1);  // the export in progress was cut short
  EXPECT_EQ(exporter->exported(), 0u);
  EXPECT_TRUE(exporter->shutdown());
  flush.cancel();
}

TEST(BatchSpanProcessorTest, ProviderSpansReachTheExporterOnShutdown) {
  auto exporter = std::make_shared<InMemoryExporter>();
  TracerProviderOptions opts;
  opts.processors.push_back(std::make_shared<BatchSpanProcessor>(exporter));
  auto provider = std::make_shared<TracerProvider>(std::move(opts));
  const base::Context root = WithTracerProvider(base::Context::Background(), provider);
  {
    // Neither span is ended explicitly: they end as the block closes, in reverse order of
    // declaration, so the child is queued and exported before its parent.
    auto [ctx, span] = TracerFromContext(root, kServiceTracerName)->Start(root, "BrowserService.Render");
    auto [ctx2, child] = TracerFromContext(ctx, kServiceTracerName)->Start(ctx, "WaitForReady");
  }
  ASSERT_TRUE(provider->Shutdown(base::Context::Background()).has_value());
  EXPECT_THAT(Names(*exporter), ::testing::ElementsAre("WaitForReady", "BrowserService.Render"));
}

// Spans waiting in the queue do not keep the provider's processor (and so
// themselves) alive: a provider dropped without a shut-down goes with its
// exporter, its thread joined.
TEST(BatchSpanProcessorTest, QueuedSpansDoNotKeepTheProviderAlive) {
  auto exporter = std::make_shared<InMemoryExporter>();
  std::weak_ptr<InMemoryExporter> exporter_alive = exporter;
  {
    TracerProviderOptions opts;
    // The exporter is moved in so that the test keeps only the weak pointer; a strong one left
    // here would make the final check fail regardless of the processor.
    opts.processors.push_back(
        std::make_shared<BatchSpanProcessor>(std::move(exporter), BatchOptions{.schedule_delay = 1h}));
    auto provider = std::make_shared<TracerProvider>(std::move(opts));
    const base::Context root = WithTracerProvider(base::Context::Background(), provider);
    auto [ctx, span] = TracerFromContext(root, kServiceTracerName)->Start(root, "queued");
    span.End();
  }
  EXPECT_TRUE(exporter_alive.expired());
}

}  // namespace
}  // namespace pixtrand::traces
