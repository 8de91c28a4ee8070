/*
 * Turns kernel text under /proc into typed values, with std::nullopt as the failure result of each
 * reader. ReadSelfStat and BootTime load their text through ReadFile, while ParseStat and
 * ParseNetstat work on text the caller already holds. Lines are cut into views by fields and
 * converted by parseNumber. No state is kept between calls.
 */
#include "metrics/procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "base/defer.h"
#include "base/text.h"

namespace pixtrand::metrics::procfs {
namespace {

template <class T>
bool parseNumber(std::string_view s, T& out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars stops at the first character it cannot use, so "12kB" parses as 12; the ptr check
  // rejects such leftovers. Out may already be changed when this returns false.
  return ec == std::errc() && ptr == s.data() + s.size();
}

// The views point into line's buffer, which must outlive the result. Runs of blanks give no empty
// fields: " S  1\n" yields "S" and "1".
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\n') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::optional<std::string> ReadFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  base::Defer close_fd([fd] { ::close(fd); });
  std::string out;
  char buf[4096];
  for (;;) {
    // A read may return less than a full buffer, so only 0 marks the end.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::optional<Stat> ParseStat(std::string_view content) {
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so the
  // fields are counted from the last ')'.
  const size_t close = content.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const std::vector<std::string_view> f = fields(content.substr(close + 1));
  // f[0] is field 3 (state); field n is f[n - 3].
  if (f.size() < 22) return std::nullopt;
  Stat st;
  // Utime, field 14, is f[11]; the highest index used is f[21], hence the minimum of 22 fields.
  // One bad number rejects the whole record.
  if (!parseNumber(f[14 - 3], st.utime_ticks) || !parseNumber(f[15 - 3], st.stime_ticks) ||
      !parseNumber(f[20 - 3], st.num_threads) || !parseNumber(f[22 - 3], st.start_ticks) ||
      !parseNumber(f[23 - 3], st.vsize_bytes) || !parseNumber(f[24 - 3], st.rss_pages)) {
    return std::nullopt;
  }
  return st;
}

std::optional<Stat> ReadSelfStat() {
  auto content = ReadFile("/proc/self/stat");
  if (!content) return std::nullopt;
  return ParseStat(*content);
}

std::optional<int64_t> CountOpenFDs() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  base::Defer close_dir([dir] { ::closedir(dir); });
  // The directory stream's descriptor appears in its own listing: with 0, 1 and 2 open and own at
  // 3, the count is 3.
  const int own = ::dirfd(dir);
  int64_t count = 0;
  while (const dirent* e = ::readdir(dir)) {
    int fd = -1;
    if (!parseNumber(std::string_view(e->d_name), fd)) continue;  // "." and ".."
    if (fd != own) ++count;
  }
  return count;
}

std::optional<NetBytes> ParseNetstat(std::string_view content) {
  // Pairs of lines: "IpExt: Name1 Name2 ..." then "IpExt: value1 value2 ...".
  const std::vector<std::string> lines = base::Split(content, '\n');
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (!lines[i].starts_with("IpExt:") || !lines[i + 1].starts_with("IpExt:")) continue;
    const auto names = fields(lines[i]);
    const auto values = fields(lines[i + 1]);
    if (names.size() != values.size()) return std::nullopt;
    // Optionals keep a missing column apart from a genuine zero.
    std::optional<double> in, out;
    // Index 0 holds the "IpExt:" prefix in both lines; names[k] labels values[k].
    for (size_t k = 1; k < names.size(); ++k) {
      uint64_t v = 0;
      if (names[k] == "InOctets" && parseNumber(values[k], v)) in = static_cast<double>(v);
      if (names[k] == "OutOctets" && parseNumber(values[k], v)) out = static_cast<double>(v);
    }
    if (!in || !out) return std::nullopt;
    return NetBytes{*in, *out};
  }
  return std::nullopt;
}

std::optional<double> BootTime() {
  auto content = ReadFile("/proc/stat");
  if (!content) return std::nullopt;
  for (const std::string& line : base::Split(*content, '\n')) {
    const auto f = fields(line);
    uint64_t v = 0;
    if (f.size() == 2 && f[0] == "btime" && parseNumber(f[1], v)) return static_cast<double>(v);
  }
  return std::nullopt;
}

}  // namespace pixtrand::metrics::procfs
