// Command: the resolved options of one command.
//
// Attach() declares a list of Flag on a CLI11 app: the primary name and every
// alias become long options (--name); booleans are flags (a bare --name means
// true, --name=false and the other spellings of value_syntax.h are accepted);
// every other type takes one value per occurrence. CLI11 only collects the
// texts; this class parses them, so that every source is read the same way.
// The help text gets the default (unless the flag is sensitive) and the
// environment variables appended.
//
// After CLI11 has parsed the command line, Resolve() fixes the value of every
// option by precedence: the command line (all occurrences of any of its
// names; the first replaces a list default), else the first of its sources
// that has it (environment variables in order, then the configuration files
// of config_files.h), else the default. An environment variable set to the
// empty text counts as present. An empty text found in a source makes a text
// empty, a boolean false and leaves any other type at its default; later
// sources are not consulted. Explicit values are parsed as the option's type
// and validated (each occurrence of a list with all items so far); defaults
// are never validated. Failures name the value, the option and the source,
// and end with the parse error or the validation text.
//
// Getters may be used after Resolve() (before it, they give the defaults);
// asking for an unknown name or the wrong type is a programming error
// (throws std::logic_error). A resolved Command is read-only and may be read
// from any thread.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "config/flag.h"

namespace pixtrand::config {

class Command {
 public:
  // Declares the flags on app. The app must outlive the last Resolve() call;
  // the getters do not touch it.
  // Throws std::logic_error for a malformed flag list (a default that does
  // not match the type, a name given twice).
  static std::shared_ptr<Command> Attach(CLI::App* app, std::vector<Flag> flags);

  // Resolves every option after app has parsed the command line. Reads the
  // environment and the configuration files of the working directory.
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
  // An empty text from a source sets a text or boolean option, but not an
  // option of another type, which keeps its default.
  bool IsSet(std::string_view name) const;

  struct Impl;
  explicit Command(std::unique_ptr<Impl> impl);
  ~Command();

 private:
  std::unique_ptr<Impl> impl_;
};

// The command-line arguments (without the program name) prepared for
// app.parse: an explicitly empty value written as "--name=" stays empty for an
// option that takes a value (the parser would otherwise take the next
// argument as its value) and means false for a boolean flag. Subcommand
// names switch to the subcommand's options (and, through fallthrough, its
// parents'); nothing after "--" is touched. Returned in parse order.
std::vector<std::string> PrepareArgs(const CLI::App& app, int argc, const char* const* argv);

}  // namespace pixtrand::config
