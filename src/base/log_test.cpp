/*
 * Checks time stamps, the text of log lines and the way loggers and sinks are shared between
 * threads. Lines go into a string or through a real pipe or file, and what arrives is compared
 * with what was logged. Some tests change state of the whole process (the TZ variable, the default
 * logger, the trace source) and reset it at their end, so that tests run after them are not
 * affected.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <iterator>
#include <regex>
#include <set>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace pixtrand::base::log {
namespace {

struct Capture {
  std::string out;
  // The sink writes through this, so a Capture must stay where it is and outlive the logging. out
  // has no lock of its own: a sink made from a function runs one line at a time.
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
  // DEBUG is -4, below INFO at 0; a line from it would break the match of the whole text.
  logger.Debug("hidden");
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
  logger.WithGroup("g").Warn("yes", {{"k", 1}});
  logger.Error("boom");
  EXPECT_NE(cap.out.find("level=WARN msg=yes g.k=1\n"), std::string::npos) << cap.out;
  EXPECT_NE(cap.out.find("level=ERROR msg=boom\n"), std::string::npos);
  EXPECT_EQ(cap.out.find("msg=no"), std::string::npos);
}

TEST(LogTest, TimeStampsAcrossSecondsAndZones) {
  const char* old = std::getenv("TZ");
  // Copied, because setenv may invalidate what getenv returned.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::chrono::system_clock::time_point epoch{};
  EXPECT_EQ(FormatTime(epoch + 86400s + 5ms), "1970-01-02T00:00:00.005Z");
  // The same second again, so the kept stamp is used and only the milliseconds differ.
  EXPECT_EQ(FormatTime(epoch + 86400s + 999ms), "1970-01-02T00:00:00.999Z");
  EXPECT_EQ(FormatTime(epoch + 86401s), "1970-01-02T00:00:01.000Z");
  EXPECT_EQ(FormatTime(epoch - 1ms), "1969-12-31T23:59:59.999Z");
  if (std::ifstream("/usr/share/zoneinfo/Asia/Kolkata").good()) {
    ::setenv("TZ", "Asia/Kolkata", 1);
    ::tzset();
    // UTC 00:00:02 plus 5:30. The second is a new one, since the kept stamp is looked up by second
    // alone and would still show UTC.
    EXPECT_EQ(FormatTime(epoch + 86402s + 20ms), "1970-01-02T05:30:02.020+05:30");
  }
  // An empty TZ is not the same as none, so a variable that was unset is removed.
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
  std::thread t([&] {
    Info("one");
    logged.set_value();
    // The thread has logged once and holds its own copy of the first logger; only now is the
    // default swapped, so its second line shows whether the copy is refreshed.
    swapped.get_future().wait();
    Info("two");
  });
  logged.get_future().wait();
  SetDefault(Logger(std::make_shared<TextHandler>(second.sink, Level::kInfo, false)));
  swapped.set_value();
  t.join();
  // Put back before first and second go, as their sinks write into them.
  SetDefault(before);
  EXPECT_NE(first.out.find("msg=one"), std::string::npos) << first.out;
  EXPECT_EQ(first.out.find("msg=two"), std::string::npos) << first.out;
  EXPECT_NE(second.out.find("msg=two"), std::string::npos) << second.out;
}

// Only its address counts, as the key in the scope.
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
  // The newline right after the message shows that an empty identifier adds no pair.
  EXPECT_NE(cap.out.find("msg=\"no trace\"\n"), std::string::npos) << cap.out;
  SetTraceIDSource(nullptr);
}

// Lines written by many threads at once through a descriptor's sink come out
// whole, on a pipe and on a file, short ones and those longer than a pipe
// keeps whole.
TEST(LogTest, DescriptorSinkKeepsLinesWholeAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  // Line i of thread t: "t-i-" and then one letter up to its size, "\n".
  const size_t sizes[] = {120, Sink::kWholeWriteBytes, 3 * Sink::kWholeWriteBytes + 7};
  // Sizes are 120, 4096 and 12295 bytes: the first two take the sink's shared lock, 4096 being its
  // limit, and the third the exclusive one.
  auto lineOf = [&](int t, int i) {
    std::string head = std::to_string(t) + "-" + std::to_string(i) + "-";
    const size_t size = sizes[i % 3];
    return head + std::string(size - head.size() - 1, static_cast<char>('a' + (t + i) % 26)) + "\n";
  };
  struct Case {
    std::string name;
    bool pipe;
  };
  for (const Case& c : {Case{"pipe", true}, Case{"file", false}}) {
    SCOPED_TRACE(c.name);
    int fds[2] = {-1, -1};
    std::string path;
    if (c.pipe) {
      ASSERT_EQ(::pipe(fds), 0);
    } else {
      char tmpl[] = "/tmp/log_sink_XXXXXX";
      fds[1] = ::mkstemp(tmpl);
      ASSERT_GE(fds[1], 0);
      path = tmpl;
    }
    std::string out;
    std::thread reader;
    if (c.pipe) {
      // Must read while the writers run, since a full pipe blocks them. The loop ends when read
      // returns 0, once the write end is closed below.
      reader = std::thread([&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
      });
    }
    {
      const auto sink = Sink::Fd(fds[1]);
      // Joined at the end of this block, before the sink goes and the descriptor is closed.
      std::vector<std::jthread> writers;
      for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
          for (int i = 0; i < kLines; ++i) sink->WriteLine(lineOf(t, i));
        });
      }
    }
    ::close(fds[1]);
    if (c.pipe) {
      reader.join();
      ::close(fds[0]);
    } else {
      std::ifstream in(path, std::ios::binary);
      out.assign(std::istreambuf_iterator<char>(in), {});
      ::unlink(path.c_str());
    }
    std::set<std::pair<int, int>> seen;
    size_t pos = 0;
    while (pos < out.size()) {
      const size_t end = out.find('\n', pos);
      ASSERT_NE(end, std::string::npos);
      const std::string line = out.substr(pos, end + 1 - pos);
      pos = end + 1;
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "%d-%d-", &t, &i), 2) << line.substr(0, 40);
      // Checked before lineOf, which indexes sizes with i.
      ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLines) << line.substr(0, 40);
      ASSERT_EQ(line, lineOf(t, i)) << "line " << t << "-" << i << " is broken";
      EXPECT_TRUE(seen.insert({t, i}).second);
    }
    // 8 times 300: with no duplicates, 2400 distinct pairs mean that no line was lost.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  }
}

}  // namespace
}  // namespace pixtrand::base::log
