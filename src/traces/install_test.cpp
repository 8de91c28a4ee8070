#include "traces/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "captured_log.h"
#include "traces/batch_processor.h"
#include "traces/global.h"
#include "traces/tracer_lookup.h"

namespace pixtrand::traces {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// How the receiver behind the exporter behaves.
enum class Receiver {
  kAnswers,       // every export succeeds at once
  kNeverAnswers,  // an export waits until its scope ends (an unreachable host)
  kIgnoresScope,  // an export waits until the test lets it go, scope or not
};

class testExporter final : public SpanExporter {
 public:
  explicit testExporter(Receiver r) : receiver_(r) {}

  base::Status Export(const base::Context& ctx,
                      const std::vector<std::shared_ptr<const SpanData>>& batch) override {
    std::unique_lock lock(mu_);
    if (receiver_ == Receiver::kNeverAnswers) {
      cv_.wait(lock, ctx.StopToken(), [] { return false; });
      return base::Fail(base::Error::Wrap("failed to export spans", ctx.Err()));
    }
    if (receiver_ == Receiver::kIgnoresScope) cv_.wait(lock, [&] { return released_; });
    exported_ += batch.size();
    return base::Ok();
  }
  base::Status Shutdown(const base::Context&) override {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    return base::Ok();
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  size_t exported() {
    std::lock_guard lock(mu_);
    return exported_;
  }
  bool shutdown() {
    std::lock_guard lock(mu_);
    return shutdown_;
  }

 private:
  const Receiver receiver_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool released_ = false;
  size_t exported_ = 0;
  bool shutdown_ = false;
};

// Taking the installed provider down (as the server does on its way out)
// releases the provider with its exporter and exporter thread, so that
// nothing of the tracing runs while the process exits; only an exporter
// that ignores its cancellation is left running, and the process is told to
// end without tearing down. The case that leaves the exporter running comes
// last: that state lasts for the rest of the process.
TEST(InstalledTracerProviderTest, TeardownReleasesTheExporterOrReportsItStillRuns) {
  struct Case {
    std::string name;
    Receiver receiver;
    bool want_exported = false;
    bool want_warning = false;
    bool want_left_running = false;
  };
  const Case cases[] = {
      {.name = "receiver answers", .receiver = Receiver::kAnswers, .want_exported = true},
      {.name = "receiver never answers", .receiver = Receiver::kNeverAnswers, .want_warning = true},
      {.name = "export ignores its scope",
       .receiver = Receiver::kIgnoresScope,
       .want_warning = true,
       .want_left_running = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(ExporterLeftRunning());
    testing::CapturedLog log;
    auto exporter = std::make_shared<testExporter>(c.receiver);
    std::weak_ptr<testExporter> exporter_alive = exporter;
    // A generous stop grace where the exporter honours its scope, so that a
    // slow machine does not take it for one that ignores it.
    const base::Duration grace = c.receiver == Receiver::kIgnoresScope ? 50ms : 30s;
    {
      TracerProviderOptions opts;
      opts.processors.push_back(std::make_shared<BatchSpanProcessor>(
          std::move(exporter), BatchOptions{.schedule_delay = 1h, .stop_grace = grace}));
      auto run_scope = base::WithCancel(base::Context::Background());
      // The shut-down limit runs out only where the export cannot end.
      const base::Duration limit = c.receiver == Receiver::kAnswers ? 30s : 200ms;
      InstalledTracerProvider installed(run_scope.ctx, std::make_shared<TracerProvider>(std::move(opts)),
                                        limit);
      EXPECT_NE(GetTracerProvider(), nullptr);
      {
        auto [ctx, span] =
            TracerFromContext(installed.ctx(), kAPITracerName)->Start(installed.ctx(), "request");
      }
      run_scope.cancel();  // the termination signal
    }
    EXPECT_EQ(GetTracerProvider(), nullptr);
    EXPECT_EQ(ExporterLeftRunning(), c.want_left_running);
    const auto warnings = log.Lines("failed to shut down the trace provider; queued spans were dropped");
    EXPECT_EQ(warnings.size(), c.want_warning ? 1u : 0u) << ::testing::PrintToString(log.Lines());
    if (!c.want_left_running) {
      // Destroyed: the exporter thread was joined and nothing of it is left.
      EXPECT_TRUE(exporter_alive.expired()) << "the exporter outlived the installed provider";
      EXPECT_THAT(log.Lines("the span exporter did not stop"), ::testing::IsEmpty());
      continue;
    }
    auto still = exporter_alive.lock();
    ASSERT_NE(still, nullptr);
    EXPECT_THAT(log.Lines("the span exporter did not stop"), ::testing::SizeIs(1));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr("the span exporter is still running"));
    still->Release();  // the thread ends; the provider stays kept
  }
}

// The exporter sees the spans of the last requests and is shut down.
TEST(InstalledTracerProviderTest, SpansEndedBeforeTeardownAreExported) {
  auto exporter = std::make_shared<testExporter>(Receiver::kAnswers);
  {
    TracerProviderOptions opts;
    opts.processors.push_back(
        std::make_shared<BatchSpanProcessor>(exporter, BatchOptions{.schedule_delay = 1h}));
    auto run_scope = base::WithCancel(base::Context::Background());
    InstalledTracerProvider installed(run_scope.ctx, std::make_shared<TracerProvider>(std::move(opts)));
    for (int i = 0; i < 3; ++i) {
      auto [ctx, span] =
          TracerFromContext(installed.ctx(), kAPITracerName)->Start(installed.ctx(), "request");
    }
    run_scope.cancel();
  }
  EXPECT_EQ(exporter->exported(), 3u);
  EXPECT_TRUE(exporter->shutdown());
  EXPECT_EQ(exporter.use_count(), 1);
}

}  // namespace
}  // namespace pixtrand::traces
