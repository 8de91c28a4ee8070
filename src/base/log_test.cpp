/*
 * Runs log lines through real handlers into an in-memory string and compares the text, so layout,
 * quoting, level filtering, groups and trace ids are checked end to end. Time formatting is
 * checked by calling FormatTime directly under a chosen TZ. Several tests change process-wide
 * state (TZ, the default logger, the trace id source) and put it back or clear it before they end,
 * so they must not run concurrently in one process.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

using namespace std::chrono_literals;

namespace pixtrand::base::log {
namespace {

// The sink's callback keeps this object's address, so a Capture must stay where it was built and
// outlive every log call that reaches its sink.
struct Capture {
  std::string out;
  std::shared_ptr<Sink> sink = std::make_shared<Sink>([this](std::string_view l) { out += l; });
};

TEST(LogTest, LineLayoutAndQuoting) {
  Capture cap;
  Logger logger(std::make_shared<TextHandler>(cap.sink, Level::kInfo));
  logger.With({{"service", "browser"}})
      .Info("serving HTTP traffic", {{"addr", ":8081"},
                                     {"err", "a b"},
                                     {"q", "say \"hi\"\n"},
                                     {"empty", ""},
                                     {"eq", "a=b"},
                                     {"d", 1500ms},
                                     {"n", -3},
                                     {"ok", true}});
  logger.Debug("hidden");
  // regex_match must cover the whole output, so a second line from the Debug call (-4, below kInfo
  // at 0) would fail it too.
  const std::regex re(
      R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=INFO source=base/log_test\.cpp:\d+ )"
      R"(msg="serving HTTP traffic" service=browser addr=:8081 err="a b" q="say \\"hi\\"\\n" empty="" )"
      R"(eq="a=b" d=1.5s n=-3 ok=true\n$)");
  EXPECT_TRUE(std::regex_match(cap.out, re)) << cap.out;
}

TEST(LogTest, LevelsAndGroups) {
  Capture cap;
  Logger logger(std::make_shared<TextHandler>(cap.sink, Level::kWarn, false));
  logger.Info("no");
  // WithGroup returns a new logger; the Error call below still uses the ungrouped one.
  logger.WithGroup("g").Warn("yes", {{"k", 1}});
  logger.Error("boom");
  EXPECT_NE(cap.out.find("level=WARN msg=yes g.k=1\n"), std::string::npos) << cap.out;
  EXPECT_NE(cap.out.find("level=ERROR msg=boom\n"), std::string::npos);
  EXPECT_EQ(cap.out.find("msg=no"), std::string::npos);
}

TEST(LogTest, TimeStampsAcrossSecondsAndZones) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::chrono::system_clock::time_point epoch{};
  EXPECT_EQ(FormatTime(epoch + 86400s + 5ms), "1970-01-02T00:00:00.005Z");
  EXPECT_EQ(FormatTime(epoch + 86400s + 999ms), "1970-01-02T00:00:00.999Z");
  EXPECT_EQ(FormatTime(epoch + 86401s), "1970-01-02T00:00:01.000Z");
  // Times before the epoch must round down: -1 ms is second -1 plus 999 ms, not second 0 minus 1
  // ms.
  EXPECT_EQ(FormatTime(epoch - 1ms), "1969-12-31T23:59:59.999Z");
  if (std::ifstream("/usr/share/zoneinfo/Asia/Kolkata").good()) {
    ::setenv("TZ", "Asia/Kolkata", 1);
    ::tzset();
    // 86402 s is 00:00:02 UTC on 2 January; adding 5 h 30 min gives 05:30:02.
    EXPECT_EQ(FormatTime(epoch + 86402s + 20ms), "1970-01-02T05:30:02.020+05:30");
  }
  if (old != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(LogTest, DefaultLoggerChangesReachOtherThreads) {
  const Logger before = Default();
  Capture first, second;
  SetDefault(Logger(std::make_shared<TextHandler>(first.sink, Level::kInfo, false)));
  std::promise<void> logged;
  std::promise<void> swapped;
  // The two promises fix the order: "one" is logged before the swap, "two" after it.
  std::thread t([&] {
    Info("one");
    logged.set_value();
    swapped.get_future().wait();
    Info("two");
  });
  logged.get_future().wait();
  SetDefault(Logger(std::make_shared<TextHandler>(second.sink, Level::kInfo, false)));
  swapped.set_value();
  t.join();
  // Restored before the captures go out of scope, as their sinks write into them.
  SetDefault(before);
  EXPECT_NE(first.out.find("msg=one"), std::string::npos) << first.out;
  EXPECT_EQ(first.out.find("msg=two"), std::string::npos) << first.out;
  EXPECT_NE(second.out.find("msg=two"), std::string::npos) << second.out;
}

// Only the address serves as the context key; the value is irrelevant.
const int kTraceKey = 0;

TEST(LogTest, TraceHandlerAppendsTraceIdLast) {
  SetTraceIDSource([](const Context& ctx) -> std::string {
    const auto* id = ctx.Get<std::string>(&kTraceKey);
    return id ? *id : std::string();
  });
  Capture cap;
  Logger logger(
      std::make_shared<TraceHandler>(std::make_shared<TextHandler>(cap.sink, Level::kDebug, false)));
  Context ctx = WithValue(Context(), &kTraceKey, std::string("0af7651916cd43dd8448eb211c80319c"));
  logger.With({{"service", "browser"}}).Info(ctx, "request complete", {{"status", 200}});
  logger.Info("no trace");
  EXPECT_NE(cap.out.find("msg=\"request complete\" service=browser status=200 "
                         "trace_id=0af7651916cd43dd8448eb211c80319c\n"),
            std::string::npos)
      << cap.out;
  EXPECT_NE(cap.out.find("msg=\"no trace\"\n"), std::string::npos) << cap.out;
  SetTraceIDSource(nullptr);
}

}  // namespace
}  // namespace pixtrand::base::log
