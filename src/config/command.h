// Command: the resolved options of one command.
//
// Attach() declares a list of Flag on a CLI11 app (primary name and aliases as
// long options). After CLI11 has parsed the command line, Resolve() fixes the
// value of every option by precedence: the command line (all occurrences of
// any of its names; the first replaces a list default), else the first of its
// sources that has it (environment variables in order, then the configuration
// files), else the default. An empty text found in a source makes a text
// empty, a boolean false and leaves any other type at its default. Explicit
// values are parsed as the option's type and validated; failures name the
// value, the option and the source.
//
// Getters may be used after Resolve(); asking for an unknown name or the
// wrong type is a programming error (throws std::logic_error). A resolved
// Command is read-only and may be read from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/error.h"
#include "config/flag.h"

namespace pixtrand::config {

class Command {
 public:
  // Declares the flags on app; the returned Command must outlive the parse.
  static std::shared_ptr<Command> Attach(CLI::App* app, std::vector<Flag> flags);

  // Resolves every option after app has parsed the command line.
  base::Status Resolve();

  std::string String(std::string_view name) const;
  std::vector<std::string> StringList(std::string_view name) const;
  bool Bool(std::string_view name) const;
  base::Duration Duration(std::string_view name) const;
  int64_t Int64(std::string_view name) const;
  uint32_t Uint32(std::string_view name) const;
  uint64_t Uint64(std::string_view name) const;
  double Float64(std::string_view name) const;
  // Whether any source (command line, environment or file) gave the option.
  bool IsSet(std::string_view name) const;

  const std::vector<Flag>& flags() const;

  struct Impl;
  explicit Command(std::unique_ptr<Impl> impl);
  ~Command();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pixtrand::config
