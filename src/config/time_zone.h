// Time zones by IANA name, for the browser's TZ environment entry.
//
// A name resolves when it is one of the names compiled in from the build
// machine's tzdata (BuiltInZoneNames), or when the system's zoneinfo holds a
// zone file of that name (a newer tzdata than the build's). So a name that
// works on one machine works on every machine, with or without zoneinfo.
// "" and "UTC" are UTC; "Local" is the zone the service itself runs in,
// under its IANA name (UTC when that cannot be told).
//
// A zone name is data, never a path: before anything is opened the name
// must consist of zone-name characters (letters, digits, '/', '_', '-', '+',
// '.'), with no empty, "." or ".." component and no leading or trailing
// '/'. Anything else (a leading '/', "..", a backslash, a NUL, a colon as in
// TZ=":Europe/Berlin") is refused without touching the file system.
//
// TimeZone values are immutable and shared (std::shared_ptr<const
// TimeZone>); everything here is thread-safe.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pixtrand::config {

class TimeZone {
 public:
  explicit TimeZone(std::string name) : name_(std::move(name)) {}
  // The name it was loaded under ("Europe/Berlin", "UTC"), as the browser
  // gets it in TZ.
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

using TimeZonePtr = std::shared_ptr<const TimeZone>;

// Where names are looked up. System() is the machine's zoneinfo; tests build
// their own (an empty list of directories is a machine without zoneinfo).
struct ZoneDatabase {
  std::vector<std::string> dirs;  // zoneinfo directories, tried in order

  static const ZoneDatabase& System();

  // The zone of that name, or "malformed time zone name" /
  // "unknown time zone".
  base::Result<TimeZonePtr> Load(std::string_view name) const;
  // Whether a well-formed name names a zone here.
  bool Has(std::string_view name) const;
};

// ZoneDatabase::System().Load(name).
base::Result<TimeZonePtr> LoadTimeZone(std::string_view name);
// The shared UTC zone (name "UTC").
TimeZonePtr UTC();

// Whether the name is well formed (see the header comment).
bool ValidZoneName(std::string_view name);

// The names compiled in from tzdata's zones and links, sorted bytewise, and
// the tzdata version they come from (generated at build time).
std::span<const std::string_view> BuiltInZoneNames();
std::string_view BuiltInZoneVersion();

}  // namespace pixtrand::config
