// ConfigFiles: the configuration files "config.yaml", "config.yml" and
// "config.json" in the current working directory, read as YAML (a JSON
// document is YAML too).
//
// A file that is missing, is not a regular file, is larger than
// kMaxConfigFileSize, cannot be read or cannot be parsed has no options;
// nothing is reported. No other path is ever opened. A dotted key is followed
// through nested mappings from the top of the document ("log.level" is
// `level` inside the mapping `log`); a scalar yields its text as written, a
// sequence of scalars its items joined with commas. A null value, a mapping,
// or a sequence holding anything but scalars does not count as an option.
//
// Load() reads the files once; Lookup() afterwards only reads the loaded
// documents. Not thread-safe while loading; read-only afterwards.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pixtrand::config {

// The configuration file names, in the order they are consulted.
inline constexpr std::array<std::string_view, 3> kConfigFileNames = {"config.yaml", "config.yml",
                                                                     "config.json"};

// Larger files are passed over as unreadable: configuration files are small,
// and the limit bounds the memory and time a stray file can cost.
inline constexpr size_t kMaxConfigFileSize = 1 << 20;

class ConfigFiles {
 public:
  ConfigFiles();
  ~ConfigFiles();
  ConfigFiles(ConfigFiles&&) noexcept;
  ConfigFiles& operator=(ConfigFiles&&) noexcept;

  // Reads and parses the three files in the current working directory.
  static ConfigFiles Load();

  // The text of `key` in the named file (one of kConfigFileNames), or
  // nothing when that file does not have it.
  std::optional<std::string> Lookup(std::string_view file, std::string_view key) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Parses YAML text and looks up a dotted key in it, as Lookup() does for a
// file. Never throws. Exposed for tests.
std::optional<std::string> LookupYAML(std::string_view document, std::string_view key);

}  // namespace pixtrand::config
