/*
 * Tests how time zone names are checked and looked up. The built-in list is checked first, because
 * the later tests rely on its names, then ValidZoneName, then ZoneDatabase::Load with and without
 * zoneinfo directories, and last LoadTimeZone("Local") under different TZ values. Lookups separate
 * two failures: a name of the wrong form is malformed, while a well-formed name that no source has
 * is unknown.
 */
#include "config/time_zone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "config/test_support.h"

namespace pixtrand::config {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempWorkDir;

// Binary mode writes the bytes unchanged, including the NULs in the zone files below.
void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

TEST(TimeZoneTest, BuiltInNames) {
  const auto names = BuiltInZoneNames();
  EXPECT_GT(names.size(), 500u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // In a sorted list equal names are neighbours, so finding no equal pair proves there are no
  // duplicates.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  for (const char* want : {"Etc/UTC", "UTC", "Asia/Tokyo", "America/New_York", "US/Eastern", "Asia/Calcutta",
                           "Etc/GMT+5", "America/Argentina/Buenos_Aires"}) {
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), want)) << want;
  }
  for (const auto name : names) EXPECT_TRUE(ValidZoneName(name)) << name;
  EXPECT_FALSE(BuiltInZoneVersion().empty());
}

TEST(TimeZoneTest, NameIsDataNotAPath) {
  // A dot inside a part is fine, as in "right.Zone"; the next list shows that "." and ".." as
  // whole parts are not.
  for (const char* name : {"Europe/Berlin", "Etc/GMT+5", "Etc/GMT-14", "EST5EDT", "America/Port-au-Prince",
                           "America/Argentina/Buenos_Aires", "right.Zone"}) {
    EXPECT_TRUE(ValidZoneName(name)) << name;
  }
  // The explicit length 13 (6 + 1 + 6) keeps the embedded NUL, where a plain literal would end at
  // "Europe". The last entry has only ordinary letters, so its length alone must fail it.
  for (const std::string& name :
       {std::string(), std::string("/etc/passwd"), std::string("../../../etc/passwd"),
        std::string("Europe/../../../etc/passwd"), std::string("Europe/./Berlin"), std::string("./UTC"),
        std::string(".."), std::string("Europe//Berlin"), std::string("Europe/"),
        std::string("Europe\\Berlin"), std::string("Europe\0Berlin", 13), std::string(":Europe/Berlin"),
        std::string("Europe/Berlin "), std::string("Europe/Berlin\n"), std::string("Zürich"),
        std::string("%2e%2e/passwd"), std::string(200, 'a')}) {
    EXPECT_FALSE(ValidZoneName(name)) << name;
  }
}

// A machine without zoneinfo knows every built-in name and nothing else.
TEST(TimeZoneTest, WithoutZoneinfo) {
  const ZoneDatabase none{};
  auto tokyo = none.Load("Asia/Tokyo");
  ASSERT_TRUE(tokyo) << tokyo.error().Message();
  EXPECT_EQ((*tokyo)->Name(), "Asia/Tokyo");
  EXPECT_EQ(none.Load("US/Eastern").value()->Name(), "US/Eastern");
  EXPECT_EQ(none.Load("Etc/UTC").value()->Name(), "Etc/UTC");
  // The empty name and "UTC" give the same value as UTC(), while "Etc/UTC" above keeps its own
  // name.
  EXPECT_EQ(none.Load("").value(), UTC());
  EXPECT_EQ(none.Load("UTC").value(), UTC());
  EXPECT_EQ(none.Load("Not/AZone").error().Message(), "unknown time zone");
  // Lookup is case-sensitive: the lower-case form is well formed but matches nothing.
  EXPECT_EQ(none.Load("asia/tokyo").error().Message(), "unknown time zone");
  EXPECT_EQ(none.Load(":Asia/Tokyo").error().Message(), "malformed time zone name");
}

// The system's zoneinfo adds zones newer than the build's, but only real
// zone files below its directory, and only under well-formed names.
TEST(TimeZoneTest, SystemZoneinfo) {
  TempWorkDir tmp;
  const fs::path zoneinfo = tmp.path() / "zoneinfo";
  writeFile(zoneinfo / "New/Zone", std::string("TZif2") + std::string(40, '\0'));
  writeFile(zoneinfo / "zone.tab", "# not a zone file\n");
  // Two bytes, too short to hold even the four-byte "TZif" magic.
  writeFile(zoneinfo / "Short", "TZ");
  fs::create_directories(zoneinfo / "Europe");
  // A zone file outside the directory, reachable only through "..".
  writeFile(tmp.path() / "outside", std::string("TZif2") + std::string(40, '\0'));

  // The first directory does not exist, so the search has to carry on to the second.
  const ZoneDatabase db{{(tmp.path() / "missing").string(), zoneinfo.string()}};
  auto added = db.Load("New/Zone");
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_EQ((*added)->Name(), "New/Zone");
  EXPECT_TRUE(db.Load("Asia/Tokyo"));  // built in, though this zoneinfo lacks it
  // In turn: a file without the magic, a file that is too short, and two directories; "New" exists
  // because writeFile made it for New/Zone.
  for (const char* unknown : {"zone.tab", "Short", "Europe", "New"}) {
    EXPECT_EQ(db.Load(unknown).error().Message(), "unknown time zone") << unknown;
  }
  EXPECT_EQ(db.Load("../outside").error().Message(), "malformed time zone name");
  EXPECT_EQ(db.Load((tmp.path() / "outside").string()).error().Message(), "malformed time zone name");
}

TEST(TimeZoneTest, Local) {
  ScopedEnv env;
  struct Case {
    std::optional<std::string> tz;
    std::string want;
  };
  // A leading colon is dropped and a path under /usr/share/zoneinfo is cut down to its zone name.
  // Values that name no zone give UTC, not an error.
  const Case cases[] = {
      {.tz = "Asia/Tokyo", .want = "Asia/Tokyo"},
      {.tz = ":Europe/Berlin", .want = "Europe/Berlin"},
      {.tz = ":/usr/share/zoneinfo/Asia/Tokyo", .want = "Asia/Tokyo"},
      {.tz = "", .want = "UTC"},
      {.tz = "CET-1CEST", .want = "UTC"},  // a rule, not a zone name
      {.tz = "../../etc/passwd", .want = "UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz.value_or("(unset)"));
    // The dereference needs a value in tz, which every case above supplies.
    env.Set("TZ", *c.tz);
    auto zone = LoadTimeZone("Local");
    ASSERT_TRUE(zone) << zone.error().Message();
    EXPECT_EQ((*zone)->Name(), c.want);
  }
}

}  // namespace
}  // namespace pixtrand::config
