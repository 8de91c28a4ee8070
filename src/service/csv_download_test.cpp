/*
 * Runs DownloadWatch against real files in a temporary directory, with real sleeps in place of a
 * fake clock. Most tests lay out some entries and let settle poll until the watch takes a file,
 * fails or has had ample time to do either. The tests that care about a single look call Poll
 * themselves. Table-driven tests call SetUp again for each case, so that no case sees another's
 * files.
 */
#include "service/csv_download.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/temp_dir.h"

namespace pixtrand::service {
namespace {

namespace fs = std::filesystem;

class DownloadWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Make("pixtrand-download-test-");
    ASSERT_TRUE(d) << d.error().Message();
    dir = std::move(*d);
  }
  // The stream is a temporary, closed at the end of the statement, so the data is in the file
  // before the next poll.
  void write(const std::string& name, const std::string& data) {
    std::ofstream(dir.path() + "/" + name, std::ios::binary) << data;
  }
  // Polls until a file is taken or an error, waiting out the settle time;
  // nullopt when nothing is taken within a few settle times.
  base::Result<std::optional<DownloadedFile>> settle(DownloadWatch& w) {
    // Twenty polls 50 ms apart span about a second, five settle times; a file that stays unchanged
    // is due after about 200 ms.
    for (int i = 0; i < 20; ++i) {
      auto got = w.Poll();
      if (!got || *got) return got;
      std::this_thread::sleep_for(kSettleTime / 4);
    }
    return std::optional<DownloadedFile>();
  }

  base::TempDir dir;
};

TEST_F(DownloadWatchTest, TakesTheFirstFinishedCSVByName) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    const char* want = nullptr;  // the name taken; null: none
  };
  // Cases without want run settle to its end, so each takes about a second. The name "csv" is
  // shorter than the four characters needed, and the last four of "x.csvx" are "csvx".
  const Case cases[] = {
      {.name = "an empty directory", .files = {}},
      {.name = "one file", .files = {{"data.csv", "a,b\n"}}, .want = "data.csv"},
      {.name = "upper-case extension", .files = {{"REPORT.CSV", "x\n"}}, .want = "REPORT.CSV"},
      {.name = "two files: the first by name",
       .files = {{"b.csv", "b\n"}, {"a.csv", "a\n"}},
       .want = "a.csv"},
      {.name = "other files are not CSV", .files = {{"data.txt", "t"}, {"csv", "c"}, {"x.csvx", "x"}}},
      {.name = "a name that is only the extension", .files = {{".csv", "dot\n"}}, .want = ".csv"},
      {.name = "a download still in progress beside it",
       .files = {{"a.csv", "a\n"}, {"b.csv.crdownload", "partial"}}},
      {.name = "only the partial download", .files = {{"Unconfirmed 123.crdownload", "partial"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (const auto& [name, data] : c.files) write(name, data);
    DownloadWatch w(dir.path(), 1024);
    auto got = settle(w);
    ASSERT_TRUE(got) << got.error().Message();
    if (c.want == nullptr) {
      EXPECT_FALSE(*got);
      continue;
    }
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->name, c.want);
    EXPECT_EQ((*got)->path, dir.path() + "/" + c.want);
    for (const auto& [name, data] : c.files) {
      if (name == c.want) EXPECT_EQ((*got)->data, data);
    }
  }
}

// A file is taken only once it has stopped changing.
TEST_F(DownloadWatchTest, AGrowingFileIsTakenOnceItSettles) {
  DownloadWatch w(dir.path(), 1 << 20);
  write("data.csv", "id\n");
  auto first = w.Poll();
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);  // just seen
  // The sleep outlasts the settle time, so the second poll would take the file if it went by
  // elapsed time alone; the growth from 3 to 7 bytes is what holds it back.
  std::this_thread::sleep_for(kSettleTime + std::chrono::milliseconds(50));
  std::ofstream(dir.path() + "/data.csv", std::ios::app) << "1\n2\n";
  auto grown = w.Poll();
  ASSERT_TRUE(grown);
  EXPECT_FALSE(*grown);  // changed since the last look: seen anew
  auto got = settle(w);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->data, "id\n1\n2\n");
}

TEST_F(DownloadWatchTest, WhatCannotBeTakenFails) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> make;
    std::string error;  // the start of the error
  };
  // Both files have 2000 bytes against a limit of 1024 and fail at the first poll, before any
  // settling. Only the start of each error is compared, because the rest holds the temporary path
  // or the system's own text.
  const Case cases[] = {
      {.name = "a finished file over the limit",
       .make = [](const std::string& d) { std::ofstream(d + "/big.csv") << std::string(2000, 'x'); },
       .error = "failed to read temporary file \""},
      {.name = "a download in progress over the limit",
       .make =
           [](const std::string& d) { std::ofstream(d + "/big.csv.crdownload") << std::string(2000, 'x'); },
       .error = "failed to read temporary file \""},
      {.name = "the directory is gone",
       .make = [](const std::string& d) { fs::remove_all(d); },
       .error = "failed to read files in chromium's working directory: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.make(dir.path());
    DownloadWatch w(dir.path(), 1024);
    auto got = settle(w);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
  }
}

// A link or a directory named like a CSV is never taken (a link is never
// followed).
TEST_F(DownloadWatchTest, OnlyRegularFiles) {
  // Both names sort before the c.csv written later, so either would be chosen first if its type
  // were not checked.
  fs::create_symlink("/etc/passwd", dir.path() + "/a.csv");
  fs::create_directory(dir.path() + "/b.csv");
  DownloadWatch w(dir.path(), 1 << 20);
  auto got = settle(w);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(*got);
  // A real file after them is taken.
  write("c.csv", "c\n");
  // The same watch goes on after its empty polls, which left no remembered state behind.
  got = settle(w);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->name, "c.csv");
}

// Whether a download began at all, finished or not.
TEST_F(DownloadWatchTest, SawEntries) {
  DownloadWatch w(dir.path(), 1 << 20);
  ASSERT_TRUE(w.Poll());
  EXPECT_FALSE(w.SawEntries());
  write("Unconfirmed 1.crdownload", "part");
  auto got = w.Poll();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_TRUE(w.SawEntries());
  // With the directory empty again, the flag must still be set: it records what earlier polls saw,
  // not what is there now.
  fs::remove(dir.path() + "/Unconfirmed 1.crdownload");
  ASSERT_TRUE(w.Poll());
  EXPECT_TRUE(w.SawEntries());
}

}  // namespace
}  // namespace pixtrand::service
