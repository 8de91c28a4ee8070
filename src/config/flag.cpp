/*
 * Turns an option's dotted key and environment variables into one flat list of sources; two
 * variables give five entries, and the entries for variables carry an empty key.
 */
#include "config/flag.h"

#include "config/config_files.h"

namespace pixtrand::config {

std::vector<ValueSource> FromConfig(const std::string& key, const std::vector<std::string>& env_vars) {
  std::vector<ValueSource> sources;
  sources.reserve(env_vars.size() + kConfigFileNames.size());
  for (const auto& env : env_vars) sources.push_back(ValueSource{ValueSource::Kind::kEnv, env, ""});
  for (const auto file : kConfigFileNames) {
    sources.push_back(ValueSource{ValueSource::Kind::kFile, std::string(file), key});
  }
  return sources;
}

}  // namespace pixtrand::config
