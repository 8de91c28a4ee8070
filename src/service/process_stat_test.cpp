#include "service/process_stat.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <thread>

#include "service/proc_table.h"
#include "service/testing/process_stat_peer.h"

// Handed to posix_spawn so that the helper inherits the test's environment.
extern char** environ;

namespace pixtrand::service {
namespace {

using namespace std::chrono_literals;
constexpr int64_t kMiB = int64_t{1} << 20;

// Polls cond every 5 ms until it holds or the timeout passes. The condition is tested before the
// clock, so it runs at least once even with a zero timeout.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The memory_tree helper (testing/memory_tree.cpp) running until the
// destructor kills it (its descendants die with it).
class MemoryTree {
 public:
  // Returns once the helper has printed its ready line, ended its output, or 30 s have passed. The
  // last two do not throw, so callers must check ready() before relying on the tree.
  explicit MemoryTree(std::vector<std::string> args) {
    args.insert(args.begin(), MEMORY_TREE_HELPER);
    // These pointers refer into the strings of args, so args must not change between here and the
    // spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    // Both ends close on exec, but the copy that dup2 makes on the helper's standard output does
    // not carry the flag, so it is the one end the helper keeps.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("spawn");
    std::string got;
    char buf[64];
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (got.find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      // Waiting in steps of 100 ms lets the loop look at the deadline even when the helper stays
      // silent.
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      // End of output without the ready line means that the writers are gone; it is visible
      // because the parent has closed its own write end.
      if (n <= 0) break;
      // The ready line may arrive split over several reads, so the search covers all the text
      // gathered so far.
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    ready_ = got.find("ready\n") != std::string::npos;
  }
  // Runs only when the constructor finished, so pid_ is a spawned child here and not the initial
  // -1, which kill would take as a broadcast.
  ~MemoryTree() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A child that ends when told to (and is reaped only when asked).
class ShortLived {
 public:
  // The child blocks on reading a pipe to which nothing is ever written. Closing the parent's
  // write end gives it end of file, and it exits.
  ShortLived() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    // The child must drop its own copy of the write end, or its read would never see end of file.
    if (pid_ == 0) {
      ::close(fds[1]);
      // The byte and the result are irrelevant, as any return from read ends the child. It leaves
      // through _exit, so the exit handlers and buffers copied from the test process are not run
      // or flushed.
      char c;
      (void)!::read(fds[0], &c, 1);
      ::_exit(0);
    }
    ::close(fds[0]);
    fd_ = fds[1];
  }
  ~ShortLived() {
    End();
    Reap();
  }
  // The exchange makes a second call do nothing, so the destructor can follow an explicit End.
  void End() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  // Blocks until the child has exited, so End must come first. Afterwards pid() is -1; a test that
  // needs the number must take it before.
  void Reap() {
    if (pid_ > 0) ::waitpid(std::exchange(pid_, -1), nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

// Log lines written by a logger, for assertions.
struct Lines {
  // Sampling threads append lines while the test thread reads them.
  std::mutex mu;
  std::vector<std::string> lines;
  base::log::Logger Logger() {
    // The sink holds a pointer to this object, so a Lines must be declared before the tracker that
    // logs to it and so outlive it.
    auto sink = std::make_shared<base::log::Sink>([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
    return base::log::Logger(std::make_shared<base::log::TextHandler>(sink, base::log::Level::kDebug, false));
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

config::RateLimitConfig trackerConfig(int64_t decay, base::Duration interval) {
  config::RateLimitConfig cfg;
  cfg.TrackerDecay = decay;
  cfg.TrackerInterval = interval;
  return cfg;
}

// One observation is made per fold of a positive peak, so this counts the renders that were
// recorded.
uint64_t histogramCount(const metrics::ProgramMetrics& m) {
  return m.process_peak_memory.Snapshot().histogram.sample_count;
}

TEST(ProcessTableTest, ParseStat) {
  // The tail starts at field 5, so its k-th value is field k + 4: 424242 is the 18th, field 22
  // (start time), and 1234 the 20th, field 24 (resident pages).
  const std::string tail =
      " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 424242 19 1234 21 22 23 24 25 26 27 28 29 30 31 32 33 34 "
      "35";
  // The name here is "we)ird (name": it ends at the last ')', not the first.
  auto info = ParseProcessStat("4321 (we)ird (name) S 77" + tail + "\n");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, 4321);
  EXPECT_EQ(info->state, 'S');
  EXPECT_EQ(info->ppid, 77);
  EXPECT_EQ(info->start_ticks, 424242u);
  EXPECT_EQ(info->rss_pages, 1234);
  EXPECT_TRUE(info->Running());
  EXPECT_FALSE(ParseProcessStat("4321 (z) Z 77" + tail)->Running());
  // In order: empty text, too few fields, a pid that is no number, a name without parentheses, and
  // a parent that is a bare minus sign.
  for (const std::string& bad :
       std::vector<std::string>{std::string(), "4321 (x) S 77 1 2", "abc (x) S 77" + tail,
                                "4321 x S 77" + tail, "4321 (x) S -" + tail}) {
    EXPECT_FALSE(ParseProcessStat(bad)) << bad;
  }
}

// Every process of a tree counted once, to any depth, from one snapshot.
TEST(ProcessTableTest, TreeMemory) {
  MemoryTree tree({"48", "32/40", "32"});  // 152 MiB in four processes
  ASSERT_TRUE(tree.ready());
  const ProcessTable table = ProcessTable::Read();
  EXPECT_GT(table.size(), 4u);
  ASSERT_NE(table.Find(tree.pid()), nullptr);
  EXPECT_EQ(table.Find(tree.pid())->ppid, ::getpid());

  const int64_t all = table.TreeMemory(tree.pid());
  EXPECT_GE(all, 152 * kMiB);
  EXPECT_LE(all, 152 * kMiB * 11 / 10);
  // The child with a grandchild holds 72 MiB with it.
  int64_t largest_child = 0;
  for (int32_t pid = 1; pid < 1 << 22; ++pid) {
    const ProcessInfo* p = table.Find(pid);
    if (p != nullptr && p->ppid == tree.pid()) largest_child = std::max(largest_child, table.TreeMemory(pid));
  }
  EXPECT_GE(largest_child, 72 * kMiB);
  EXPECT_LE(largest_child, 72 * kMiB * 11 / 10);

  EXPECT_EQ(table.TreeMemory(std::numeric_limits<int32_t>::max()), 0);
  ProcessStatService tracker(trackerConfig(5, 50ms), metrics::NewProgramMetrics());
  for (int i = 0; i < 2; ++i) {  // the second read reuses the open records
    EXPECT_NEAR(static_cast<double>(
                    ProcessStatTestPeer::recursiveMemory(tracker, base::Context::Background(), tree.pid())),
                static_cast<double>(all), 4.0 * kMiB);
  }
  auto ended = base::WithCancel(base::Context::Background());
  ended.cancel();
  EXPECT_EQ(ProcessStatTestPeer::recursiveMemory(tracker, ended.ctx, tree.pid()), 0);
}

// Kept records follow the processes: a process that ends is dropped, a new
// one (with a reused identifier or not) is read afresh, and no more than
// the bound stays open.
TEST(ProcessTableTest, ReaderKeepsRecordsOpen) {
  // The bound is meant to exceed the number of processes on the machine, so that no record is
  // turned away.
  ProcessTableReader reader("/proc", 10000);
  EXPECT_EQ(reader.open(), reader.Read().size());  // every record read is kept
  int32_t tree_pid = 0;
  {
    MemoryTree tree({"1", "1", "1/1"});
    ASSERT_TRUE(tree.ready());
    const ProcessTable with = reader.Read();
    ASSERT_NE(with.Find(tree.pid()), nullptr);
    EXPECT_GE(with.TreeMemory(tree.pid()), 4 * kMiB);
    tree_pid = tree.pid();
    const ProcessTable again = reader.Read();
    ASSERT_NE(again.Find(tree.pid()), nullptr);
    // An equal start time shows that both reads saw the same process, not a reused identifier.
    EXPECT_EQ(again.Find(tree.pid())->start_ticks, with.Find(tree.pid())->start_ticks);
  }
  // The ended processes leave the table and their records are closed.
  ASSERT_TRUE(eventually([&] {
    const ProcessTable table = reader.Read();
    return table.Find(tree_pid) == nullptr && reader.open() == table.size();
  }));

  ProcessTableReader bounded("/proc", 3);
  const ProcessTable table = bounded.Read();
  EXPECT_EQ(bounded.open(), 3u);
  EXPECT_NE(table.Find(::getpid()), nullptr);  // read beyond the bound all the same
  EXPECT_GT(table.size(), 3u);
  ProcessTableReader none("/nonexistent");
  EXPECT_EQ(none.Read().size(), 0u);
}

TEST(ProcessStatTest, FoldsPeaks) {
  auto m = metrics::NewProgramMetrics();
  ProcessStatService tracker(trackerConfig(5, 50ms), m);
  ProcessStatTestPeer::recordPeak(tracker, 0);  // nothing observed: nothing changes
  EXPECT_EQ(tracker.PeakMemory(), 0);
  EXPECT_EQ(histogramCount(*m), 0u);

  constexpr int64_t kMB = 1000 * 1000;
  ProcessStatTestPeer::recordPeak(tracker, 500 * kMB);
  EXPECT_EQ(tracker.PeakMemory(), 500 * kMB);
  EXPECT_EQ(tracker.MaxMemory(), 500 * kMB);
  ProcessStatTestPeer::recordPeak(tracker, 1000 * kMB);
  EXPECT_EQ(tracker.PeakMemory(), 600 * kMB);  // (500 * 4 + 1000) / 5
  EXPECT_EQ(tracker.MaxMemory(), 1000 * kMB);
  ProcessStatTestPeer::recordPeak(tracker, 100 * kMB);
  EXPECT_EQ(tracker.PeakMemory(), 500 * kMB);  // (600 * 4 + 100) / 5
  EXPECT_EQ(tracker.MaxMemory(), 1000 * kMB);
  EXPECT_EQ(m->process_max_memory.Value(), 1000.0 * kMB);
  EXPECT_EQ(m->process_peak_memory_avg.Value(), 500.0 * kMB);
  EXPECT_EQ(histogramCount(*m), 3u);
}

TEST(ProcessStatTest, AverageArithmetic) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t decay;
    std::vector<int64_t> peaks;
    int64_t want;
  };
  const Case cases[] = {
      {.decay = 1, .peaks = {7, 3}, .want = 3},
      {.decay = 3, .peaks = {10, 1}, .want = 7},  // (20 + 1) / 3, truncated
      {.decay = 5, .peaks = {1, 1000}, .want = 200},
      {.decay = 3, .peaks = {kMax - 2, kMax}, .want = kMax - 2},  // (2 * (kMax - 2) + kMax) / 3
      {.decay = 2, .peaks = {kMax, kMax}, .want = kMax},
      {.decay = kMax, .peaks = {kMax / 2, kMax}, .want = kMax / 2},  // moves by less than one byte
      {.decay = kMax, .peaks = {kMax, 1}, .want = kMax - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("decay " + std::to_string(c.decay));
    ProcessStatService tracker(trackerConfig(c.decay, 50ms), metrics::NewProgramMetrics());
    for (int64_t p : c.peaks) ProcessStatTestPeer::recordPeak(tracker, p);
    EXPECT_EQ(tracker.PeakMemory(), c.want);
  }
}

TEST(ProcessStatTest, TracksATreeAndRecordsOnce) {
  MemoryTree tree({"48", "32/40", "32"});
  ASSERT_TRUE(tree.ready());
  auto m = metrics::NewProgramMetrics();
  ProcessStatService tracker(trackerConfig(5, 10ms), m);
  auto render = base::WithCancel(base::Context::Background());
  tracker.TrackProcess(render.ctx, tree.pid());
  EXPECT_EQ(tracker.Tracking(), 1u);
  std::this_thread::sleep_for(300ms);  // some samples; the number does not matter
  render.cancel();
  // A task counts as done only after its peak is folded, so the figures can be read without
  // further waiting once Tracking() is 0.
  ASSERT_TRUE(eventually([&] { return tracker.Tracking() == 0; }));
  EXPECT_EQ(histogramCount(*m), 1u);
  EXPECT_GE(tracker.PeakMemory(), 152 * kMiB);
  EXPECT_LE(tracker.PeakMemory(), 152 * kMiB * 11 / 10);
  // With a single fold the first peak sets both figures, so they are equal.
  EXPECT_EQ(tracker.MaxMemory(), tracker.PeakMemory());
  EXPECT_EQ(m->process_peak_memory_avg.Value(), static_cast<double>(tracker.PeakMemory()));
  // Several more intervals pass, in which a task still alive could fold again.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(histogramCount(*m), 1u) << "recorded once";
}

// A render's reservation, given to the sampler, is told the tree's
// resident memory: the reservation shrinks to the
// need less the tree's memory, or to nothing once the tree holds it all.
TEST(ProcessStatTest, SamplesShrinkTheRendersReservation) {
  MemoryTree tree({"48", "32/40", "32"});  // 152 MiB
  ASSERT_TRUE(tree.ready());
  struct Case {
    int64_t need;
    int64_t least, most;  // held once the samples came
  };
  const Case cases[] = {
      {400 * kMiB, 400 * kMiB - 152 * kMiB * 11 / 10, 400 * kMiB - 152 * kMiB},
      {100 * kMiB, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.need);
    ProcessStatService tracker(trackerConfig(5, 5ms), metrics::NewProgramMetrics());
    MemoryReservations all;
    MemoryReservation r = all.Reserve(static_cast<uint64_t>(c.need));
    auto render = base::WithCancel(base::Context::Background());
    tracker.TrackProcess(render.ctx, tree.pid(), {.reservation = r.share()});
    EXPECT_TRUE(eventually([&] { return r.Held() <= c.most; })) << r.Held();
    EXPECT_GE(r.Held(), c.least);
    EXPECT_EQ(all.Reserved(), static_cast<uint64_t>(r.Held()));
    render.cancel();
    ASSERT_TRUE(eventually([&] { return tracker.Tracking() == 0; }));
    r.Release();
    EXPECT_EQ(all.Reserved(), 0u);
  }
}

// A browser that only waits to be used is sampled at its own interval: its
// reservation shrinks as for a render, but its peak is folded into no
// figure and observed in no metric.
TEST(ProcessStatTest, WaitingBrowserShrinksItsReservationAndFoldsNothing) {
  MemoryTree tree({"48", "32/40", "32"});  // 152 MiB
  ASSERT_TRUE(tree.ready());
  auto m = metrics::NewProgramMetrics();
  // The tracker's own interval is far longer than the test.
  ProcessStatService tracker(trackerConfig(5, 1h), m);
  MemoryReservations all;
  MemoryReservation r = all.Reserve(400 * kMiB);
  auto waiting = base::WithCancel(base::Context::Background());
  tracker.TrackProcess(waiting.ctx, tree.pid(),
                       {.foldPeak = false, .interval = 5ms, .reservation = r.share()});
  EXPECT_TRUE(eventually([&] { return r.Held() <= 400 * kMiB - 152 * kMiB; })) << r.Held();
  waiting.cancel();
  ASSERT_TRUE(eventually([&] { return tracker.Tracking() == 0; }));
  EXPECT_EQ(tracker.PeakMemory(), 0);
  EXPECT_EQ(tracker.MaxMemory(), 0);
  EXPECT_EQ(histogramCount(*m), 0u);
}

TEST(ProcessStatTest, EndsWithTheProcess) {
  // Sampling stops when the process is gone, zombie or reaped, even while
  // the render's scope lasts; with samples taken, the peak is recorded.
  for (const bool reap : {false, true}) {
    SCOPED_TRACE(reap ? "reaped" : "zombie");
    auto m = metrics::NewProgramMetrics();
    ProcessStatService tracker(trackerConfig(5, 5ms), m);
    ShortLived child;
    // This scope never ends, so only the death of the child can stop the sampling.
    tracker.TrackProcess(base::Context::Background(), child.pid());
    std::this_thread::sleep_for(300ms);  // samples every 5ms meanwhile
    child.End();
    if (reap) child.Reap();
    ASSERT_TRUE(eventually([&] { return tracker.Tracking() == 0; }));
    EXPECT_EQ(histogramCount(*m), 1u);
    EXPECT_GT(tracker.PeakMemory(), 0);
  }
}

TEST(ProcessStatTest, NothingRecordedWithoutASample) {
  for (const bool reap : {false, true}) {
    SCOPED_TRACE(reap ? "reaped" : "zombie");
    auto m = metrics::NewProgramMetrics();
    Lines lines;
    ProcessStatService tracker(trackerConfig(5, 1s), m, lines.Logger());
    ProcessStatTestPeer::recordPeak(tracker, 300 * kMiB);
    ShortLived child;
    tracker.TrackProcess(base::Context::Background(), child.pid());
    std::this_thread::sleep_for(100ms);  // found, but not yet sampled
    child.End();
    if (reap) child.Reap();
    ASSERT_TRUE(eventually([&] { return tracker.Tracking() == 0; }));
    EXPECT_EQ(tracker.PeakMemory(), 300 * kMiB);
    EXPECT_EQ(tracker.MaxMemory(), 300 * kMiB);
    EXPECT_EQ(m->process_peak_memory_avg.Value(), 300.0 * kMiB);
    EXPECT_EQ(histogramCount(*m), 1u);
  }
  // A render scope that ends before the first sample records nothing either.
  auto m = metrics::NewProgramMetrics();
  ProcessStatService tracker(trackerConfig(5, 1s), m);
  auto render = base::WithCancel(base::Context::Background());
  tracker.TrackProcess(render.ctx, ::getpid());
  render.cancel();
  ASSERT_TRUE(eventually([&] { return tracker.Tracking() == 0; }));
  EXPECT_EQ(tracker.PeakMemory(), 0);
  EXPECT_EQ(histogramCount(*m), 0u);
}

TEST(ProcessStatTest, UnknownProcess) {
  Lines lines;
  auto m = metrics::NewProgramMetrics();
  ProcessStatService tracker(trackerConfig(5, 5ms), m, lines.Logger());
  // This is far above the identifiers Linux hands out, so no process can have it.
  tracker.TrackProcess(base::Context::Background(), std::numeric_limits<int32_t>::max());
  ASSERT_TRUE(eventually([&] { return tracker.Tracking() == 0; }));
  const auto got = lines.Get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], ::testing::HasSubstr("level=WARN msg=\"failed to find process to track\" "
                                           "service=process_stat pid=2147483647 err="));
  EXPECT_EQ(tracker.PeakMemory(), 0);
  EXPECT_EQ(histogramCount(*m), 0u);

  // A scope that has already ended is no failure to find anything.
  auto ended = base::WithCancel(base::Context::Background());
  ended.cancel();
  // The task returns before it looks for the process, so no second warning joins the one above.
  tracker.TrackProcess(ended.ctx, std::numeric_limits<int32_t>::max());
  ASSERT_TRUE(eventually([&] { return tracker.Tracking() == 0; }));
  EXPECT_EQ(lines.Get().size(), 1u);
}

// The service ends and joins its sampling tasks when it goes, and each
// records what it saw.
TEST(ProcessStatTest, DestructionEndsTasks) {
  MemoryTree tree({"16"});
  ASSERT_TRUE(tree.ready());
  auto m = metrics::NewProgramMetrics();
  {
    // The inner block destroys the tracker before the checks; the metrics are shared with m and
    // outlive it.
    ProcessStatService tracker(trackerConfig(5, 5ms), m);
    // Three tasks on one process are independent: each keeps its own maximum and folds it once,
    // hence three observations.
    for (int i = 0; i < 3; ++i) tracker.TrackProcess(base::Context::Background(), tree.pid());
    // Leaves time for a first sample in each task, since one without a sample would record
    // nothing.
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(histogramCount(*m), 3u);
  EXPECT_GE(m->process_max_memory.Value(), 16.0 * kMiB);
}

}  // namespace
}  // namespace pixtrand::service
