// ProcessTable: one snapshot of the machine's processes from /proc, enough
// to find a process tree and its resident memory.
//
// A read makes one pass over /proc, reading each process's stat record once
// (parent, state, start time and resident pages), so the memory of a whole
// tree costs one scan of the process table however deep or wide the tree
// is. The resident pages of the stat record are the same count as the
// statm record's. The snapshot is not atomic: processes may come and go
// while it is read; those that vanish mid-read are left out. A table is
// immutable once read; thread-compatible.
//
// ProcessTableReader makes repeated reads cheap: it keeps each process's
// stat record open between reads (opening a /proc file costs about twice
// as much as reading it), at most max_open of them; beyond that a record is
// opened and closed per read. A kept record of a process that has ended
// fails to read, even when its identifier has been reused, and is then
// reopened or dropped. Not thread-safe: one reader per caller, or a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pixtrand::service {

struct ProcessInfo {
  int32_t pid = 0;
  int32_t ppid = 0;
  char state = '?';          // R, S, D, Z, X, ...
  uint64_t start_ticks = 0;  // clock ticks after boot; with pid, identifies the process
  int64_t rss_pages = 0;

  // Still running: neither a zombie nor dead.
  bool Running() const { return state != 'Z' && state != 'X' && state != 'x'; }
};

class ProcessTable {
 public:
  // One pass over the process directory (default /proc), keeping nothing
  // open.
  static ProcessTable Read(const std::string& proc = "/proc");

  // The process, or null when it was not in the table.
  const ProcessInfo* Find(int32_t pid) const;
  // Resident memory in bytes of pid and every descendant, to any depth;
  // 0 when pid is not in the table.
  int64_t TreeMemory(int32_t pid) const;
  size_t size() const { return procs_.size(); }

 private:
  friend class ProcessTableReader;
  std::vector<ProcessInfo> procs_;  // by ascending pid
};

class ProcessTableReader {
 public:
  static constexpr size_t kDefaultMaxOpen = 512;

  explicit ProcessTableReader(std::string proc = "/proc", size_t max_open = kDefaultMaxOpen);
  ~ProcessTableReader();
  ProcessTableReader(const ProcessTableReader&) = delete;
  ProcessTableReader& operator=(const ProcessTableReader&) = delete;

  // One pass over the process directory; an empty table when it cannot be
  // listed.
  ProcessTable Read();
  // Stat records kept open.
  size_t open() const { return kept_.size(); }

 private:
  std::string proc_;
  size_t max_open_;
  int dirfd_ = -1;
  std::vector<std::pair<int32_t, int>> kept_;  // pid and open stat record, by pid
};

// The stat record of one process, or nullopt when it cannot be read.
std::optional<ProcessInfo> ReadProcess(int32_t pid, const std::string& proc = "/proc");

// Parses the text of a stat record ("pid (comm) state ppid ...").
std::optional<ProcessInfo> ParseProcessStat(std::string_view content);

}  // namespace pixtrand::service
