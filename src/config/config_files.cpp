/*
 * Loads small YAML documents and answers dotted-key queries against them. Load() sends each
 * configured name through the bounded reader and then the parser, and keeps the result in the slot
 * with the same index as the name; Lookup() maps a name back to that slot and walks its node tree.
 * LookupYAML() shares the parser and the walker but takes its text from the caller. A failure at
 * any stage becomes an empty optional, so a caller cannot tell a broken file from an absent key.
 */
#include "config/config_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <vector>

#include "base/defer.h"
#include "base/text.h"

namespace pixtrand::config {
namespace {

// Reads a regular file of at most kMaxConfigFileSize bytes; nothing for
// anything else. O_NONBLOCK keeps a FIFO under the name from blocking open.
std::optional<std::string> readSmallRegularFile(const char* name) {
  const int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  base::Defer close_fd([fd] { ::close(fd); });
  struct stat st {};
  // Testing the open descriptor instead of the name ensures that the object checked is the one
  // read below, even if the name is replaced in between.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxConfigFileSize) return std::nullopt;
  std::string data;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The file may have grown since fstat.
    if (data.size() > kMaxConfigFileSize) return std::nullopt;
  }
  return data;
}

std::optional<YAML::Node> parseDocument(const std::string& text) {
  try {
    YAML::Node doc = YAML::Load(text);
    return doc;
  } catch (...) {
    // Any failure of the reader (syntax, nesting too deep, memory) means the
    // file has no options.
    return std::nullopt;
  }
}

std::optional<std::string> lookupNode(const YAML::Node& doc, std::string_view key) {
  try {
    YAML::Node node = doc;
    for (const std::string& part : base::Split(key, '.')) {
      if (!node.IsMap()) return std::nullopt;
      std::optional<YAML::Node> next;
      // Keys are compared as text, so a key written as 5 matches the part "5". The first match
      // wins if a mapping repeats a key.
      for (auto it = node.begin(); it != node.end(); ++it) {
        const YAML::Node k = it->first;
        if (k.IsScalar() && k.Scalar() == part) {
          next = it->second;
          break;
        }
      }
      if (!next) return std::nullopt;
      node.reset(*next);  // rebinds; operator= would overwrite the document
    }
    if (node.IsScalar()) return node.Scalar();
    if (node.IsSequence()) {
      std::string joined;
      bool first = true;
      for (auto it = node.begin(); it != node.end(); ++it) {
        const YAML::Node item = *it;
        if (!item.IsScalar()) return std::nullopt;
        if (!first) joined += ',';
        joined += item.Scalar();
        first = false;
        if (joined.size() > kMaxConfigFileSize) return std::nullopt;  // aliases can repeat items
      }
      return joined;
    }
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

struct ConfigFiles::Impl {
  std::array<std::optional<YAML::Node>, kConfigFileNames.size()> docs;
};

ConfigFiles::ConfigFiles() : impl_(std::make_unique<Impl>()) {}
// The destructor and the moves are defaulted here, where Impl is complete, because unique_ptr
// cannot delete an incomplete type. A moved-from object has a null impl_, so Lookup() must not be
// called on it until it is assigned again.
ConfigFiles::~ConfigFiles() = default;
ConfigFiles::ConfigFiles(ConfigFiles&&) noexcept = default;
ConfigFiles& ConfigFiles::operator=(ConfigFiles&&) noexcept = default;

ConfigFiles ConfigFiles::Load() {
  ConfigFiles files;
  for (size_t i = 0; i < kConfigFileNames.size(); ++i) {
    const std::string name(kConfigFileNames[i]);
    if (auto text = readSmallRegularFile(name.c_str())) files.impl_->docs[i] = parseDocument(*text);
  }
  return files;
}

std::optional<std::string> ConfigFiles::Lookup(std::string_view file, std::string_view key) const {
  for (size_t i = 0; i < kConfigFileNames.size(); ++i) {
    if (kConfigFileNames[i] == file) {
      if (!impl_->docs[i]) return std::nullopt;
      return lookupNode(*impl_->docs[i], key);
    }
  }
  return std::nullopt;
}

std::optional<std::string> LookupYAML(std::string_view document, std::string_view key) {
  auto doc = parseDocument(std::string(document));
  if (!doc) return std::nullopt;
  return lookupNode(*doc, key);
}

}  // namespace pixtrand::config
