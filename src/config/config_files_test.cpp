/*
 * Exercises lookups on in-memory text first, then loading from a temporary working directory. The
 * text cases go through LookupYAML(), which needs no files, and cover values, non-options and
 * malformed input. The file cases prepare the directory entries before calling Load(), because a
 * loaded object does not see later changes on disk.
 */
#include "config/config_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>

#include "config/test_support.h"

namespace pixtrand::config {
namespace {

using testing::TempWorkDir;

TEST(ConfigFilesTest, LookupFollowsNestedMappings) {
  const std::string doc =
      "log:\n  level: debug\n"
      "rate-limit:\n  process-tracker:\n    decay: 7\n    interval: 30s\n"
      "server:\n  auth-token: [a, 'b', \"c\"]\n  nested: {x: {y: 1}}\n"
      "flag: true\nratio: 1.5\n"
      "server.addr: flat\n";
  EXPECT_EQ(LookupYAML(doc, "log.level"), "debug");
  EXPECT_EQ(LookupYAML(doc, "rate-limit.process-tracker.decay"), "7");
  EXPECT_EQ(LookupYAML(doc, "rate-limit.process-tracker.interval"), "30s");
  // The three items use different quoting styles; the joined text holds their contents without the
  // quotes.
  EXPECT_EQ(LookupYAML(doc, "server.auth-token"), "a,b,c");
  EXPECT_EQ(LookupYAML(doc, "flag"), "true");
  EXPECT_EQ(LookupYAML(doc, "ratio"), "1.5");
  EXPECT_EQ(LookupYAML(doc, "server.nested.x.y"), "1");
  // Not options: a missing part, a mapping, a flat dotted key, a path through a scalar.
  EXPECT_EQ(LookupYAML(doc, "log.format"), std::nullopt);
  EXPECT_EQ(LookupYAML(doc, "server.nested"), std::nullopt);
  // The document has a top-level key that itself contains a dot. The lookup splits its argument,
  // so it searches for `addr` inside the mapping `server`, which has none, and never compares the
  // whole string.
  EXPECT_EQ(LookupYAML(doc, "server.addr"), std::nullopt);
  EXPECT_EQ(LookupYAML(doc, "flag.x"), std::nullopt);
  EXPECT_EQ(LookupYAML(doc, ""), std::nullopt);
}

TEST(ConfigFilesTest, JSONIsReadAsYAML) {
  EXPECT_EQ(LookupYAML(R"({"server": {"addr": ":9", "auth-token": ["x", "y"]}, "n": 5})", "server.addr"),
            ":9");
  EXPECT_EQ(LookupYAML(R"({"server": {"addr": ":9", "auth-token": ["x", "y"]}})", "server.auth-token"),
            "x,y");
}

TEST(ConfigFilesTest, ValuesThatAreNotOptions) {
  EXPECT_EQ(LookupYAML("a:\n  b:\n", "a.b"), std::nullopt);    // null
  EXPECT_EQ(LookupYAML("a:\n  b: ~\n", "a.b"), std::nullopt);  // null
  EXPECT_EQ(LookupYAML("a:\n  b: ''\n", "a.b"), "");           // empty text is a value
  EXPECT_EQ(LookupYAML("a: [[1], 2]\n", "a"), std::nullopt);   // nested sequence
  EXPECT_EQ(LookupYAML("a: []\n", "a"), "");                   // empty sequence
  EXPECT_EQ(LookupYAML("- a\n- b\n", "a"), std::nullopt);      // top level is not a mapping
  EXPECT_EQ(LookupYAML("? [x]\n: 1\na: 2\n", "a"), "2");       // non-scalar keys are skipped
}

// Documents that are not valid YAML, or are hostile, have no options and
// never crash the reader.
TEST(ConfigFilesTest, GarbageDocuments) {
  std::vector<std::string> docs = {
      "server: [unclosed",
      "{{{: : :\n\t- ]",
      std::string(100000, '['),
      std::string(100000, '{'),
      [] {
        std::string s;
        // Line i is indented by i spaces, which nests 5000 mappings in about 12.5 MB of text.
        // LookupYAML() puts no size limit on its input, so this reaches the parser whole.
        for (int i = 0; i < 5000; ++i) s += std::string(static_cast<size_t>(i), ' ') + "a:\n";
        return s;
      }(),
      "a: &x [*x]\n",
      "a: &a [*a, *a]\nb: &b [*a, *a, *a]\nc: &c [*b, *b, *b]\nd: [*c, *c, *c, *c]\n",
      "a: *undefined\n",
      "\xff\xfe\x00\x01",
      std::string("a: \0 b", 6),
      "a: !!binary AAAA\n",
      "%YAML 9.9\n---\na: 1\n",
      "a: 1\n---\na: 2\n",
      "a: \"unterminated\n",
      "&a a: *a\n",
      "<<: *nope\n",
  };
  // The fixed seed yields the same 500 mutated documents on each run, so a failure can be
  // reproduced.
  std::mt19937 rng(7);
  const std::string base_doc = "server:\n  addr: \":1\"\n  auth-token: [a, b]\nlog: {level: debug}\n";
  for (int i = 0; i < 500; ++i) {
    std::string d = base_doc;
    // Overwrites up to six bytes in place; fewer may change, since a position can be drawn twice
    // or a byte replaced by itself.
    for (int k = 0; k < 6; ++k) d[rng() % d.size()] = static_cast<char>(rng() % 256);
    docs.push_back(d);
  }
  for (const auto& d : docs) {
    // Results are discarded because a mutated document may still be valid; the loop passes if no
    // call crashes or throws.
    for (const char* key : {"a", "a.b", "server.addr", "server.auth-token", "log.level", "d"}) {
      (void)LookupYAML(d, key);
    }
  }
  // The only item of this sequence is the sequence itself. That is not a scalar, so the lookup
  // gives up at the first item and does not follow the cycle.
  EXPECT_EQ(LookupYAML("a: &x [*x]\n", "a"), std::nullopt);
}

TEST(ConfigFilesTest, ReadsOnlyRegularFilesOfBoundedSize) {
  TempWorkDir dir;
  EXPECT_EQ(ConfigFiles::Load().Lookup("config.yaml", "a"), std::nullopt);  // missing

  std::filesystem::create_directory(dir.path() / "config.yaml");      // a directory
  ASSERT_EQ(::mkfifo((dir.path() / "config.yml").c_str(), 0600), 0);  // would block a plain open
  // Opening follows the link, and fstat then reports a character device, so the file is refused
  // before any of its endless zeros are read.
  std::filesystem::create_symlink("/dev/zero", dir.path() / "config.json");
  auto files = ConfigFiles::Load();
  EXPECT_EQ(files.Lookup("config.yaml", "a"), std::nullopt);
  EXPECT_EQ(files.Lookup("config.yml", "a"), std::nullopt);
  EXPECT_EQ(files.Lookup("config.json", "a"), std::nullopt);
}

TEST(ConfigFilesTest, TooLargeFileIsPassedOver) {
  TempWorkDir dir;
  // The padding is a YAML comment, so both documents would parse and differ only in size: this one
  // is 7 bytes over the limit, the next about half of it. Getting nothing for `a` here shows that
  // a large file is rejected whole, not cut off at the limit.
  dir.Write("config.yaml", "a: 1\n#" + std::string(kMaxConfigFileSize, 'x') + "\n");
  dir.Write("config.yml", "a: 2\n#" + std::string(kMaxConfigFileSize / 2, 'x') + "\n");
  auto files = ConfigFiles::Load();
  EXPECT_EQ(files.Lookup("config.yaml", "a"), std::nullopt);
  EXPECT_EQ(files.Lookup("config.yml", "a"), "2");
}

TEST(ConfigFilesTest, UnreadableFileIsPassedOver) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files regardless of their mode";
  TempWorkDir dir;
  dir.Write("config.yaml", "a: 1\n");
  std::filesystem::permissions(dir.path() / "config.yaml", std::filesystem::perms::none);
  EXPECT_EQ(ConfigFiles::Load().Lookup("config.yaml", "a"), std::nullopt);
}

}  // namespace
}  // namespace pixtrand::config
