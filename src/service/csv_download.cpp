/*
 * Turns repeated looks at a directory into one of three answers: nothing yet, a failure, or a
 * complete CSV held in memory. Each Poll lists the names in order, checks the entries, picks a
 * candidate and compares it with last_, the state kept from earlier polls. Only a candidate that
 * has stayed the same long enough goes on to readBounded. When it is missing, has changed or sits
 * beside an unfinished download, last_ is cleared or replaced, so the wait starts again.
 */
#include "service/csv_download.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fd.h"
#include "base/text.h"

namespace pixtrand::service {
namespace {

std::string sysError(const std::string& what) { return what + ": " + std::strerror(errno); }

// The directory's entry names, in name order.
base::Result<std::vector<std::string>> listNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(sysError("open " + dir));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared first.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Saved here because closedir may overwrite errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return base::Fail("read " + dir + ": " + std::strerror(err));
  std::sort(names.begin(), names.end());
  return names;
}

bool isCSVName(std::string_view name) {
  // The length is tested first: for a shorter name size() - 4 would wrap round and substr would
  // throw.
  return name.size() >= 4 && base::ToLower(name.substr(name.size() - 4)) == ".csv";
}

std::string tooLarge(size_t limit) { return "larger than the limit of " + std::to_string(limit) + " bytes"; }

// The whole file, read through a descriptor that does not follow links, at
// most limit bytes.
base::Result<std::string> readBounded(const std::string& path, size_t limit) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::Fail(sysError("open"));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(sysError("stat"));
  if (!S_ISREG(st.st_mode)) return base::Fail("not a regular file");
  if (static_cast<unsigned long long>(st.st_size) > limit) return base::Fail(tooLarge(limit));
  std::string data;
  data.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // The buffer must have room at each read, since a read of length 0 returns 0 and would pass for
  // the end of the file. With limit 1024 and a file grown from 1024 to 1030 bytes, the buffer goes
  // to 1025, fills, and the next pass fails.
  for (;;) {
    // One byte more than expected tells a file that grew meanwhile.
    if (got == data.size()) {
      if (data.size() > limit) return base::Fail(tooLarge(limit));
      data.resize(std::min(limit + 1, data.size() + 64 * 1024));
    }
    const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(sysError("read"));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > limit) return base::Fail(tooLarge(limit));
  data.resize(got);
  return data;
}

}  // namespace

base::Result<std::optional<DownloadedFile>> DownloadWatch::Poll() {
  auto names = listNames(dir_);
  if (!names) {
    return base::Fail(
        base::Error::Wrap("failed to read files in chromium's working directory", names.error()));
  }
  if (!names->empty()) sawEntries_ = true;
  std::optional<std::string> csv;
  bool inProgress = false;
  for (const std::string& name : *names) {
    const std::string path = dir_ + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile (renamed)
    // Nothing larger than the limit is waited for: it could never be taken.
    if (S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_size) > limit_) {
      return base::Fail(base::Error::Wrap("failed to read temporary file " + base::Quote(path),
                                          base::Error::New(tooLarge(limit_))));
    }
    if (base::ToLower(name).ends_with(".crdownload")) inProgress = true;
    // The names are sorted, so the first match wins. The loop still goes on, as a later entry may
    // be an unfinished download or too large.
    if (!csv && S_ISREG(st.st_mode) && isCSVName(name)) csv = name;
  }
  if (!csv) {
    last_.reset();
    return std::optional<DownloadedFile>();
  }

  const std::string path = dir_ + "/" + *csv;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || inProgress) {
    last_.reset();
    return std::optional<DownloadedFile>();
  }
  const auto now = base::Clock::now();
  const bool unchanged = last_ && last_->name == *csv && last_->size == st.st_size &&
                         last_->mtime.tv_sec == st.st_mtim.tv_sec &&
                         last_->mtime.tv_nsec == st.st_mtim.tv_nsec;
  if (!unchanged) {
    last_ = Seen{.name = *csv, .size = st.st_size, .mtime = st.st_mtim, .at = now};
    return std::optional<DownloadedFile>();
  }
  // last_ is left alone here, so the wait counts from the first sighting of this state: with polls
  // every 50 ms from 0, the one at 200 ms reads the file.
  if (now - last_->at < kSettleTime) return std::optional<DownloadedFile>();

  auto data = readBounded(path, limit_);
  if (!data)
    return base::Fail(base::Error::Wrap("failed to read temporary file " + base::Quote(path), data.error()));
  // What was read must be what had settled; a file that changed meanwhile
  // is looked at again.
  if (data->size() != static_cast<size_t>(last_->size)) {
    last_.reset();
    return std::optional<DownloadedFile>();
  }
  return DownloadedFile{.data = std::move(*data), .name = *csv, .path = path};
}

}  // namespace pixtrand::service
