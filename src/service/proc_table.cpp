#include "service/proc_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include "base/defer.h"

namespace pixtrand::service {
namespace {

template <class T>
bool parseNumber(std::string_view s, T& out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// Reads a stat record relative to dirfd into buf; the text read.
std::string_view readStat(int dirfd, const char* path, std::array<char, 1024>& buf) {
  const int fd = ::openat(dirfd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  base::Defer close_fd([fd] { ::close(fd); });
  size_t len = 0;
  while (len < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + len, buf.size() - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<size_t>(n);
  }
  return std::string_view(buf.data(), len);
}

int64_t pageSize() {
  static const int64_t size = ::sysconf(_SC_PAGESIZE);
  return size;
}

}  // namespace

std::optional<ProcessInfo> ParseProcessStat(std::string_view content) {
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so
  // the fields after it are counted from the last ')'.
  const size_t open = content.find(" (");
  const size_t close = content.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcessInfo info;
  if (!parseNumber(content.substr(0, open), info.pid)) return std::nullopt;
  // Field 3 (state) is fields[0]; field n is fields[n - 3].
  std::array<std::string_view, 22> fields;
  size_t count = 0;
  std::string_view rest = content.substr(close + 1);
  while (count < fields.size()) {
    const size_t begin = rest.find_first_not_of(" \n");
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    fields[count++] = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  if (count < fields.size() || fields[0].size() != 1) return std::nullopt;
  info.state = fields[0][0];
  if (!parseNumber(fields[4 - 3], info.ppid) || !parseNumber(fields[22 - 3], info.start_ticks) ||
      !parseNumber(fields[24 - 3], info.rss_pages)) {
    return std::nullopt;
  }
  return info;
}

std::optional<ProcessInfo> ReadProcess(int32_t pid, const std::string& proc) {
  std::array<char, 1024> buf;
  const std::string path = proc + "/" + std::to_string(pid) + "/stat";
  return ParseProcessStat(readStat(AT_FDCWD, path.c_str(), buf));
}

ProcessTable ProcessTable::Read(const std::string& proc) { return ProcessTableReader(proc, 0).Read(); }

ProcessTableReader::ProcessTableReader(std::string proc, size_t max_open)
    : proc_(std::move(proc)), max_open_(max_open) {}

ProcessTableReader::~ProcessTableReader() {
  for (const auto& [pid, fd] : kept_) ::close(fd);
  if (dirfd_ >= 0) ::close(dirfd_);
}

ProcessTable ProcessTableReader::Read() {
  ProcessTable table;
  if (dirfd_ < 0) dirfd_ = ::open(proc_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd_ < 0) return table;
  // The listing needs a descriptor of its own: closedir closes it.
  const int list_fd = ::openat(dirfd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
  if (dir == nullptr) {
    if (list_fd >= 0) ::close(list_fd);
    return table;
  }
  base::Defer close_dir([dir] { ::closedir(dir); });

  std::vector<std::pair<int32_t, int>> kept;
  kept.reserve(kept_.size());
  base::Defer replace_kept([&] {
    // Records not carried over belong to processes that have ended.
    std::sort(kept.begin(), kept.end());
    for (const auto& [pid, fd] : kept_) {
      if (!std::binary_search(kept.begin(), kept.end(), std::pair{pid, fd})) ::close(fd);
    }
    kept_ = std::move(kept);
  });
  std::array<char, 1024> buf;
  std::array<char, 32> path;
  while (const dirent* e = ::readdir(dir)) {
    int32_t pid = 0;
    const std::string_view name(e->d_name);
    if (!parseNumber(name, pid) || name.size() + 6 > path.size()) continue;  // ".", "self", ...
    std::string_view content;
    auto it = std::lower_bound(kept_.begin(), kept_.end(), std::pair<int32_t, int>(pid, -1));
    if (it != kept_.end() && it->first == pid) {
      const ssize_t n = ::pread(it->second, buf.data(), buf.size(), 0);
      if (n > 0) {
        content = std::string_view(buf.data(), static_cast<size_t>(n));
        kept.push_back(*it);
      }
      // Otherwise the process it was opened for has ended; the identifier
      // may belong to a new one, read below.
    }
    if (content.empty()) {
      std::copy(name.begin(), name.end(), path.begin());
      std::copy_n("/stat", 6, path.begin() + static_cast<ptrdiff_t>(name.size()));
      const int fd = ::openat(dirfd_, path.data(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      const ssize_t n = ::pread(fd, buf.data(), buf.size(), 0);
      if (n > 0 && kept.size() < max_open_) {
        kept.emplace_back(pid, fd);
      } else {
        ::close(fd);
      }
      if (n <= 0) continue;
      content = std::string_view(buf.data(), static_cast<size_t>(n));
    }
    if (auto info = ParseProcessStat(content); info && info->pid == pid) table.procs_.push_back(*info);
  }
  std::sort(table.procs_.begin(), table.procs_.end(),
            [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
  return table;
}

const ProcessInfo* ProcessTable::Find(int32_t pid) const {
  auto it = std::lower_bound(procs_.begin(), procs_.end(), pid,
                             [](const ProcessInfo& p, int32_t want) { return p.pid < want; });
  return it != procs_.end() && it->pid == pid ? &*it : nullptr;
}

int64_t ProcessTable::TreeMemory(int32_t pid) const {
  const ProcessInfo* root = Find(pid);
  if (root == nullptr) return 0;
  // (parent, index) for every process; the table is ordered by pid, so each
  // parent's children come in ascending pid order.
  std::vector<std::pair<int32_t, uint32_t>> by_parent;
  by_parent.reserve(procs_.size());
  for (uint32_t i = 0; i < procs_.size(); ++i) by_parent.emplace_back(procs_[i].ppid, i);
  std::sort(by_parent.begin(), by_parent.end());
  // A snapshot read over time could in theory link a reused identifier back
  // into the tree; each process is counted at most once.
  std::vector<bool> seen(procs_.size());
  std::vector<uint32_t> todo = {static_cast<uint32_t>(root - procs_.data())};
  seen[todo.front()] = true;
  int64_t pages = 0;
  while (!todo.empty()) {
    const ProcessInfo& p = procs_[todo.back()];
    todo.pop_back();
    pages += std::max<int64_t>(p.rss_pages, 0);
    for (auto it =
             std::lower_bound(by_parent.begin(), by_parent.end(), std::pair<int32_t, uint32_t>(p.pid, 0));
         it != by_parent.end() && it->first == p.pid; ++it) {
      if (!seen[it->second]) {
        seen[it->second] = true;
        todo.push_back(it->second);
      }
    }
  }
  return pages * pageSize();
}

}  // namespace pixtrand::service
