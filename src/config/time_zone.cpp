#include "config/time_zone.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "base/defer.h"
#include "base/text.h"

namespace pixtrand::config {
namespace {

// Longer than any IANA name (the longest is about 30 characters).
constexpr size_t kMaxZoneName = 128;

const base::Error ErrMalformedZone = base::Error::New("malformed time zone name");
const base::Error ErrUnknownZone = base::Error::New("unknown time zone");

bool zoneChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
         c == '-' || c == '+' || c == '.';
}

// Whether path is a regular zone file: it begins with the TZif magic.
bool isZoneFile(const std::string& path) {
  // O_NONBLOCK: a FIFO in the way must not block the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  base::Defer close_fd([fd] { ::close(fd); });
  std::array<char, 4> magic{};
  ssize_t n;
  do {
    n = ::read(fd, magic.data(), magic.size());
  } while (n < 0 && errno == EINTR);
  return n == 4 && std::string_view(magic.data(), 4) == "TZif";
}

bool builtIn(std::string_view name) {
  const auto names = BuiltInZoneNames();
  return std::binary_search(names.begin(), names.end(), name);
}

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

}  // namespace

bool ValidZoneName(std::string_view name) {
  if (name.empty() || name.size() > kMaxZoneName) return false;
  if (!std::all_of(name.begin(), name.end(), zoneChar)) return false;
  for (const std::string& part : base::Split(name, '/')) {
    if (part.empty() || part == "." || part == "..") return false;  // also a leading or trailing '/'
  }
  return true;
}

const ZoneDatabase& ZoneDatabase::System() {
  static const ZoneDatabase db{{"/usr/share/zoneinfo", "/usr/share/lib/zoneinfo", "/usr/lib/locale/TZ"}};
  return db;
}

bool ZoneDatabase::Has(std::string_view name) const {
  if (!ValidZoneName(name)) return false;
  if (builtIn(name)) return true;
  return std::any_of(dirs.begin(), dirs.end(),
                     [&](const std::string& dir) { return isZoneFile(dir + "/" + std::string(name)); });
}

namespace {

// The IANA name of the zone the service runs in, or "" when it cannot be
// told. TZ first (glibc's rules: an optional leading ':', then a name or an
// absolute path of a zone file), else the /etc/localtime link, else
// /etc/timezone.
std::string localZoneName(const ZoneDatabase& db) {
  auto fromPath = [&](const std::string& path) -> std::string {
    const std::string real = realPath(path);
    if (real.empty()) return "";
    for (const std::string& dir : db.dirs) {
      const std::string base = realPath(dir);
      if (base.empty() || !real.starts_with(base + "/")) continue;
      std::string name = real.substr(base.size() + 1);
      // The posix/ and right/ trees hold the same zones under a prefix.
      for (const char* prefix : {"posix/", "right/"}) {
        if (name.starts_with(prefix) && db.Has(name.substr(std::string_view(prefix).size()))) {
          name.erase(0, std::string_view(prefix).size());
        }
      }
      if (db.Has(name)) return name;
    }
    return "";
  };
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    std::string_view value = tz;
    if (value.starts_with(':')) value.remove_prefix(1);
    if (value.empty() || value == "UTC") return "UTC";
    if (value.starts_with('/')) return fromPath(std::string(value));
    return db.Has(value) ? std::string(value) : "";
  }
  if (std::string name = fromPath("/etc/localtime"); !name.empty()) return name;
  std::ifstream in("/etc/timezone");
  std::string line;
  if (std::getline(in, line)) {
    const std::string name(base::TrimSpace(line));
    if (db.Has(name)) return name;
  }
  return "";
}

}  // namespace

base::Result<TimeZonePtr> ZoneDatabase::Load(std::string_view name) const {
  if (name.empty() || name == "UTC") return UTC();
  if (name == "Local") {
    const std::string local = localZoneName(*this);
    return local.empty() || local == "UTC" ? UTC() : std::make_shared<const TimeZone>(local);
  }
  if (!ValidZoneName(name)) return base::Fail(ErrMalformedZone);
  if (!Has(name)) return base::Fail(ErrUnknownZone);
  return std::make_shared<const TimeZone>(std::string(name));
}

base::Result<TimeZonePtr> LoadTimeZone(std::string_view name) { return ZoneDatabase::System().Load(name); }

TimeZonePtr UTC() {
  static const TimeZonePtr utc = std::make_shared<const TimeZone>("UTC");
  return utc;
}

}  // namespace pixtrand::config
