// Formatted-log functions of the driver: a format text with Go-style verbs
// and its arguments, formatted only by a receiver that wants the text.
//
// The driver reports through three such functions (information, errors and
// debug traffic, see Browser) and the transport through one (Conn). A
// receiver calls Sprintf when it decides to write the entry. Arguments are
// views: they are valid only during the call. Sprintf is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace pixtrand::cdp {

// One argument of a formatted-log call.
class LogArg {
 public:
  LogArg(std::string_view v) : v_(v) {}
  LogArg(const std::string& v) : v_(std::string_view(v)) {}
  LogArg(const char* v) : v_(std::string_view(v)) {}
  LogArg(const base::Error& e) : v_(std::string_view(e.Message())) {}
  LogArg(int64_t v) : v_(v) {}
  LogArg(int v) : v_(static_cast<int64_t>(v)) {}
  LogArg(uint64_t v) : v_(static_cast<int64_t>(v)) {}

  const std::variant<std::string_view, int64_t>& value() const { return v_; }

 private:
  std::variant<std::string_view, int64_t> v_;
};

using LogArgs = std::span<const LogArg>;

// A formatted-log function. Absent (empty) means "no output".
using LogFunc = std::function<void(std::string_view format, LogArgs args)>;

// Formats like Go's fmt for the verbs the driver uses: %s, %v, %d and %#v
// write the argument's text, %q writes it quoted with escapes (base::Quote),
// %T writes the text (callers pass a type name), %% a percent sign. A verb
// without an argument writes "%!v(MISSING)"; extra arguments are appended.
std::string Sprintf(std::string_view format, LogArgs args);

// Calls f (when present) with the format and arguments.
inline void Logf(const LogFunc& f, std::string_view format, std::initializer_list<LogArg> args = {}) {
  if (f) f(format, LogArgs(args.begin(), args.size()));
}

}  // namespace pixtrand::cdp
