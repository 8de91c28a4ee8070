/*
 * Reports how much memory the process may use and how much is left, taking the smaller of the
 * host's figures and those of its own cgroup. The constructor finds the cgroup once, from the
 * process's cgroup and mount tables, and keeps the files it needs open; Read() then rereads them
 * through the same descriptors on each call. A process that changes cgroup later is still measured
 * by the one found first. What cannot be read or parsed makes a figure absent or falls back to the
 * host's, and is not reported as an error.
 */
#include "service/machine_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/text.h"

namespace pixtrand::service {
namespace {

// v1 reports "no limit" as the largest page-aligned signed 64-bit figure;
// anything this large is no limit on any machine.
constexpr uint64_t kNoLimitFloor = uint64_t{1} << 62;

// Large enough for meminfo and either version's memory.stat.
constexpr size_t kReadBuffer = 8192;

// The whole text must be one decimal number once outer blanks and the final line feed are trimmed:
// "12 kB", "-1", an empty text and a number beyond 64 bits all fail. out may have been written
// even then ("12x" leaves 12), so callers use it only after true.
bool parseNumber(std::string_view s, uint64_t& out) {
  s = base::TrimSpace(s);
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && ptr == s.data() + s.size();
}

// The file's text from offset 0. A read shorter than asked is the end (so
// that a file the kernel generates is not generated twice); nullopt when it
// cannot be read.
std::optional<std::string_view> readAt0(const base::Fd& fd, std::array<char, kReadBuffer>& buf) {
  if (!fd) return std::nullopt;
  size_t len = 0;
  while (len < buf.size()) {
    const size_t want = buf.size() - len;
    // pread leaves the descriptor's own position alone, so every call starts at the beginning
    // without seeking.
    const ssize_t n = ::pread(fd.get(), buf.data() + len, want, static_cast<off_t>(len));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    len += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < want) break;
  }
  // The view points into buf and is good only until buf is filled again or goes away. Text beyond
  // the buffer's size is cut off.
  return std::string_view(buf.data(), len);
}

std::optional<uint64_t> readNumber(const base::Fd& fd) {
  std::array<char, kReadBuffer> buf;
  const auto text = readAt0(fd, buf);
  uint64_t v = 0;
  if (!text || !parseNumber(*text, v)) return std::nullopt;
  return v;
}

// The rest of the first line that is name followed by sep (no copy: the
// limiter reads these files on every decision).
std::optional<std::string_view> valueAfter(std::string_view text, std::string_view name, char sep) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // The length test comes first so that the index is in range. Requiring sep right after the
    // name keeps a longer name with the same beginning from matching.
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == sep) {
      return line.substr(name.size() + 1);
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// A file that cannot be opened gives an empty text, in which the parsers below find no cgroup.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// O_CLOEXEC keeps these long-lived descriptors out of the programs this process starts.
base::Fd openRead(const std::string& path) { return base::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

// mountinfo escapes blanks, tabs, line feeds and backslashes as \ooo.
std::string unescapeMountField(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 4 <= s.size()) {
      const std::string_view oct = s.substr(i + 1, 3);
      if (std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        // For example, "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank. Skipping 3 here and 1 in the
        // loop passes the whole escape; a backslash without three octal digits is kept as it is.
        out.push_back(static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool listHas(std::string_view list, std::string_view item) {
  for (const auto& part : base::Split(list, ',')) {
    if (part == item) return true;
  }
  return false;
}

struct Mount {
  std::string root, point, fstype, options;
};

// Lines are split at blanks before unescaping, so a blank inside a path does not break a field in
// two. The number of optional fields before "-" varies, so the type, source and options are found
// by counting from the dash; a line without all three after it is skipped.
std::vector<Mount> cgroupMounts(const std::string& mountinfo) {
  std::vector<Mount> out;
  std::istringstream in(mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string w; fields >> w;) f.push_back(std::move(w));
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 5 || dash == f.end() || f.end() - dash < 4) continue;
    const std::string& fstype = *(dash + 1);
    if (fstype != "cgroup" && fstype != "cgroup2") continue;
    out.push_back({unescapeMountField(f[3]), unescapeMountField(f[4]), fstype, *(dash + 3)});
  }
  return out;
}

// The directory of this process's cgroup of one hierarchy: v2 (fstype
// cgroup2) or the v1 hierarchy holding the memory controller.
std::optional<std::string> findCgroupDir(const std::string& root, const std::string& self_cgroup,
                                         const std::vector<Mount>& mounts, bool v2) {
  std::optional<std::string> path;
  std::istringstream in(self_cgroup);
  std::string line;
  while (std::getline(in, line)) {
    // "hierarchy-id:controller-list:path"; v2's line is "0::path".
    const size_t a = line.find(':');
    const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string_view id = std::string_view(line).substr(0, a);
    const std::string_view controllers = std::string_view(line).substr(a + 1, b - a - 1);
    const bool match = v2 ? id == "0" && controllers.empty() : listHas(controllers, "memory");
    if (match) {
      // Everything after the second colon is the path, further colons included.
      path = line.substr(b + 1);
      break;
    }
  }
  if (!path) return std::nullopt;
  for (const Mount& m : mounts) {
    // This is the condition for skipping a mount. For v1 the type alone is not enough, as each
    // hierarchy has its own mount; the one wanted names memory among its options.
    if (v2 ? m.fstype != "cgroup2" : m.fstype != "cgroup" || !listHas(m.options, "memory")) continue;
    // A mount that shows only another part of the hierarchy gives no directory, and the search
    // goes on to the next.
    if (auto dir = CgroupDirBelowMount(*path, m.root, m.point)) return root + *dir;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> StatField(std::string_view text, std::string_view name) {
  const std::optional<std::string_view> value = valueAfter(text, name, ' ');
  uint64_t v = 0;
  if (!value || !parseNumber(*value, v)) return std::nullopt;
  return v;
}

// "MemTotal:   16 kB" is trimmed to "16 kB", loses its unit and returns 16 * 1024 = 16384 bytes.
// Another unit, or a product beyond 64 bits, gives nullopt.
std::optional<uint64_t> MeminfoField(std::string_view text, std::string_view name) {
  if (const std::optional<std::string_view> line_value = valueAfter(text, name, ':')) {
    std::string_view value = base::TrimSpace(*line_value);
    if (!value.ends_with(" kB")) return std::nullopt;
    value.remove_suffix(3);
    uint64_t kib = 0;
    uint64_t bytes = 0;
    if (!parseNumber(value, kib) || __builtin_mul_overflow(kib, uint64_t{1024}, &bytes)) return std::nullopt;
    return bytes;
  }
  return std::nullopt;
}

// Replaces the mount's root at the front of path by the mount point: "/a/b" with root "/a" mounted
// at "/m" becomes "/m/b". A path equal to the root leaves nothing to append and gives "/m" itself.
std::optional<std::string> CgroupDirBelowMount(std::string_view path, std::string_view mount_root,
                                               std::string_view mount_point) {
  if (!path.starts_with('/') || !mount_root.starts_with('/')) return std::nullopt;
  if (mount_root != "/") {
    if (!path.starts_with(mount_root)) return std::nullopt;
    path.remove_prefix(mount_root.size());
    if (!path.empty() && !path.starts_with('/')) return std::nullopt;  // "/a" is no root of "/ab"
  }
  std::string dir(mount_point);
  // Appending "/" would only add a trailing slash to the mount point.
  if (path != "/") dir += path;
  return dir;
}

SystemMemory::SystemMemory(const std::string& root) : meminfo_(openRead(root + "/proc/meminfo")) {
  const std::string self_cgroup = slurp(root + "/proc/self/cgroup");
  const std::vector<Mount> mounts = cgroupMounts(slurp(root + "/proc/self/mountinfo"));
  struct Kind {
    Source source;
    const char *limit, *usage;
  };
  // v2 first: v1 counts only where this process's v2 cgroup has no memory
  // controller (no memory.max).
  for (const Kind k : {Kind{Source::kCgroupV2, "/memory.max", "/memory.current"},
                       Kind{Source::kCgroupV1, "/memory.limit_in_bytes", "/memory.usage_in_bytes"}}) {
    const auto dir = findCgroupDir(root, self_cgroup, mounts, k.source == Source::kCgroupV2);
    if (!dir) continue;
    base::Fd limit = openRead(*dir + k.limit);
    if (!limit) continue;
    // Set only once the limit file is open, so a hierarchy without one leaves no trace and the
    // next kind is tried.
    source_ = k.source;
    cgroup_dir_ = *dir;
    limit_ = std::move(limit);
    // Either of these may fail to open without giving up the cgroup; Read() copes with each being
    // absent.
    usage_ = openRead(*dir + k.usage);
    stat_ = openRead(*dir + "/memory.stat");
    return;
  }
}

MachineMemory SystemMemory::Read() const {
  MachineMemory mem;
  // Shared by the reads below, so each text must be parsed before the next read overwrites it.
  std::array<char, kReadBuffer> buf;
  if (const auto text = readAt0(meminfo_, buf)) {
    mem.total = MeminfoField(*text, "MemTotal");
    mem.free = MeminfoField(*text, "MemAvailable");
  }
  if (source_ == Source::kHost) return mem;

  std::optional<uint64_t> limit;
  if (const auto text = readAt0(limit_, buf)) {
    uint64_t v = 0;
    // "max" is how v2 writes no limit. That, an unreadable figure and v1's huge one all leave
    // limit empty, and the host's figures are returned.
    if (base::TrimSpace(*text) != "max" && parseNumber(*text, v) && v < kNoLimitFloor) limit = v;
  }
  if (!limit) return mem;
  // A cgroup's limit may be set above what the machine has, so the smaller figure counts.
  mem.total = mem.total ? std::min(*mem.total, *limit) : *limit;

  const std::optional<uint64_t> usage = readNumber(usage_);
  if (!usage) return mem;  // what the cgroup has left is unknown; the host's figure stands
  // Without memory.stat nothing counts as reclaimable: the stricter figure.
  std::optional<uint64_t> inactive;
  if (const auto text = readAt0(stat_, buf)) {
    inactive = StatField(*text, source_ == Source::kCgroupV2 ? "inactive_file" : "total_inactive_file");
    // In v1 the total_ figure includes the cgroups below this one; the plain field covers this
    // cgroup alone and serves when the other is absent.
    if (!inactive && source_ == Source::kCgroupV1) inactive = StatField(*text, "inactive_file");
  }
  const uint64_t reclaimable = inactive.value_or(0);
  // The files are read one after another while the figures move, so the reclaimable part can
  // exceed the usage; the unsigned subtraction would then wrap to a huge number. The next line
  // guards against usage above the limit in the same way.
  const uint64_t used = *usage > reclaimable ? *usage - reclaimable : 0;
  const uint64_t left = *limit > used ? *limit - used : 0;
  // With a limit of 1000, usage of 700 and 200 inactive, 500 are used and 500 left; if the host
  // has only 400 available, the result is 400.
  mem.free = mem.free ? std::min(*mem.free, left) : left;
  return mem;
}

std::string SystemMemory::Describe() const {
  switch (source_) {
    case Source::kCgroupV2: return "cgroup v2 " + cgroup_dir_;
    case Source::kCgroupV1: return "cgroup v1 " + cgroup_dir_;
    case Source::kHost: break;
  }
  return "host";
}

}  // namespace pixtrand::service
