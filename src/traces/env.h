// Env: where the tracing set-up reads the standard OpenTelemetry environment
// variables (sampler, batching, resource, exporter settings). The program
// reads the process environment (ProcessEnv); tests pass a MapEnv, so they
// never change the environment of a process whose other threads may read it.
// Implementations are immutable and thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pixtrand::traces {

class Env {
 public:
  virtual ~Env() = default;
  // The variable's value, or nullopt when it is unset. An empty value counts
  // as unset, as the OpenTelemetry conventions ask.
  virtual std::optional<std::string> Lookup(std::string_view name) const = 0;
};

// The process environment.
const Env& ProcessEnv();

class MapEnv final : public Env {
 public:
  MapEnv() = default;
  explicit MapEnv(std::map<std::string, std::string, std::less<>> vars) : vars_(std::move(vars)) {}
  std::optional<std::string> Lookup(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

// The first of the names that is set, or nullopt.
std::optional<std::string> LookupFirst(const Env& env, std::initializer_list<std::string_view> names);

}  // namespace pixtrand::traces
