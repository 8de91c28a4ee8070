// Test helpers for the config package: a fresh temporary working directory
// per case and a controlled environment, both restored on destruction.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "config/command.h"

namespace pixtrand::config::testing {

// Creates a temporary directory, makes it the working directory, and on
// destruction returns to the previous one and removes it.
class TempWorkDir {
 public:
  TempWorkDir() : previous_(std::filesystem::current_path()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pixtrand-config-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::filesystem::current_path(dir_);
  }
  ~TempWorkDir() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  TempWorkDir(const TempWorkDir&) = delete;
  TempWorkDir& operator=(const TempWorkDir&) = delete;

  const std::filesystem::path& path() const { return dir_; }

  void Write(const std::string& name, const std::string& content) const {
    std::ofstream out(dir_ / name, std::ios::binary);
    out << content;
  }

 private:
  std::filesystem::path previous_;
  std::filesystem::path dir_;
};

// Sets and unsets environment variables; restores every touched variable
// when destroyed.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

  void Set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Parses `pixtrand server <args>` with flags on `server`, the way the
// program does, and resolves them; the command-line parser's own failures
// read "command line: ...".
inline base::Result<std::shared_ptr<Command>> ParseServerCommand(std::vector<Flag> flags,
                                                                 const std::vector<std::string>& args) {
  CLI::App app{"test", "pixtrand"};
  CLI::App* server = app.add_subcommand("server");
  auto cmd = Command::Attach(server, std::move(flags));
  std::vector<const char*> raw = {"pixtrand", "server"};
  for (const auto& a : args) raw.push_back(a.c_str());
  std::vector<std::string> argv = PrepareArgs(app, static_cast<int>(raw.size()), raw.data());
  std::reverse(argv.begin(), argv.end());  // CLI11 takes the arguments reversed
  try {
    app.parse(std::move(argv));
  } catch (const CLI::ParseError& e) {
    return base::Fail(std::string("command line: ") + e.what());
  }
  if (auto st = cmd->Resolve(); !st) return base::Fail(st.error());
  return cmd;
}

}  // namespace pixtrand::config::testing
