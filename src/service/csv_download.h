// DownloadWatch: finds the CSV file that a page downloaded into the
// render's download directory, once the browser has finished writing it.
//
// A browser writes a download under a temporary name ("<name>.crdownload")
// and renames it when done; a watcher that took the first *.csv it saw could
// still return a file whose last bytes are not there. So a file is taken
// only when
//   - it is the first regular file (not a link, not a directory) in name
//     order whose lower-cased name is at least four characters long and
//     ends in ".csv",
//   - no download is in progress in the directory (no ".crdownload" entry),
//   - and its size and modification time are the same as at the previous
//     poll, at least kSettleTime earlier.
// Its contents are read through a descriptor opened without following links,
// and never more than the limit: a download (finished or not) larger than
// the limit fails the capture instead of being read into memory.
//
// One watch per capture, used by one task; not thread-safe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace pixtrand::service {

// The largest CSV download a capture returns, in bytes (64 MiB).
inline constexpr size_t kMaxCSVBytes = size_t{64} << 20;

// The least time a download must stay unchanged before it is taken.
inline constexpr base::Duration kSettleTime = std::chrono::milliseconds(200);

struct DownloadedFile {
  std::string data;
  std::string name;  // the entry's name, as the browser gave it
  std::string path;  // its full host path
};

class DownloadWatch {
 public:
  // dir: the download directory's host path; limit: the largest file taken.
  DownloadWatch(std::string dir, size_t limit) : dir_(std::move(dir)), limit_(limit) {}

  // One look at the directory: the finished file, or nullopt while there is
  // none yet. Errors: "failed to read files in chromium's working directory:
  // %w", "failed to read temporary file %q: %w" (the file is larger than the
  // limit, or cannot be read).
  base::Result<std::optional<DownloadedFile>> Poll();
  // Whether a poll has seen anything at all in the directory (a download
  // in progress included).
  bool SawEntries() const { return sawEntries_; }

 private:
  struct Seen {
    std::string name;
    off_t size = -1;
    struct timespec mtime {};
    base::Clock::time_point at;
  };

  const std::string dir_;
  const size_t limit_;
  std::optional<Seen> last_;
  bool sawEntries_ = false;
};

}  // namespace pixtrand::service
