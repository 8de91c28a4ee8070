/*
 * Looks variables up in the process environment or in a map, with empty values treated as unset in
 * both.
 */
#include "traces/env.h"

#include <cstdlib>

namespace pixtrand::traces {
namespace {

class processEnv final : public Env {
 public:
  std::optional<std::string> Lookup(std::string_view name) const override {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
  }
};

}  // namespace

const Env& ProcessEnv() {
  static const processEnv env;
  return env;
}

std::optional<std::string> MapEnv::Lookup(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::optional<std::string> LookupFirst(const Env& env, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    // An empty variable does not stop the search: the next name is tried.
    if (auto v = env.Lookup(name)) return v;
  }
  return std::nullopt;
}

}  // namespace pixtrand::traces
