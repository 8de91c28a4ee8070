// The structured logger: one key=value line per record.
//
// Line layout: time (local, RFC 3339 with milliseconds), level, source (file
// and line of the call), msg, the logger's bound attributes, the call's
// attributes, then trace_id when a TraceHandler adds one. Keys and values
// that hold blanks, quotes, '=' or other special characters are quoted with
// backslash escapes; durations print as 1.5s, 250ms or 1m30s.
//
// Handlers are immutable once built (WithAttrs/WithGroup return new ones);
// TextHandler writes through a Sink, which keeps every line whole, so
// loggers may be used from any thread. The process-wide default logger is set during start-up
// (SetDefault) and read afterwards (Default).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace pixtrand::base::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
std::string_view LevelName(Level level);

// One attribute value. Implicitly built from the common value types.
class Value {
 public:
  using Variant = std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool, Duration>;

  Value() = default;
  Value(const char* v) : v_(std::string(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(bool v) : v_(v) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) Value(I v) {
    if constexpr (std::is_signed_v<I>) {
      v_ = static_cast<int64_t>(v);
    } else {
      v_ = static_cast<uint64_t>(v);
    }
  }
  Value(double v) : v_(v) {}
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<Duration>(d)) {}
  Value(const Error& e) : v_(e.Message()) {}

  const Variant& variant() const { return v_; }
  // The value as it is written in a line, before quoting.
  std::string Text() const;

 private:
  Variant v_;
};

struct Attr {
  Attr(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
  std::string key;
  Value value;
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string message;
  std::source_location source;
  std::vector<Attr> attrs;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(const Context& ctx, Level level) const = 0;
  // The record belongs to the logging call and lives for this call only; a
  // handler that wraps another may add attributes to it before passing it
  // on (no copy per line).
  virtual void Handle(const Context& ctx, Record& record) const = 0;
  virtual std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  virtual std::shared_ptr<const Handler> WithGroup(std::string name) const = 0;
};

// Where TextHandler lines go; keeps every line whole. A sink made with a
// writer function writes one line at a time. A descriptor's sink (Fd,
// Stdout) puts each line out with one write(2), and the kernel keeps a
// write of up to PIPE_BUF bytes whole on a pipe (as on a file, a terminal
// or a local socket): so lines up to kWholeWriteBytes are written by any
// number of threads at once (one request's log line does not wait for
// another's), and only a longer line, which a pipe may split, waits for
// the others and they for it.
class Sink {
 public:
  // The longest line a descriptor's sink writes beside others (PIPE_BUF).
  static constexpr std::size_t kWholeWriteBytes = 4096;

  explicit Sink(std::function<void(std::string_view)> write) : write_(std::move(write)) {}
  // The descriptor fd (not owned; it must outlive the sink), one write(2)
  // per line, retried after a signal or a partial write.
  static std::shared_ptr<Sink> Fd(int fd);
  // Standard output.
  static std::shared_ptr<Sink> Stdout();

  void WriteLine(std::string_view line) {
    if (whole_writes_ && line.size() <= kWholeWriteBytes) {
      std::shared_lock lock(mu_);
      write_(line);
      return;
    }
    std::unique_lock lock(mu_);
    write_(line);
  }

 private:
  Sink(std::function<void(std::string_view)> write, bool whole_writes)
      : write_(std::move(write)), whole_writes_(whole_writes) {}

  std::shared_mutex mu_;
  std::function<void(std::string_view)> write_;
  bool whole_writes_ = false;  // write_ is one write(2) that the kernel keeps whole
};

class TextHandler : public Handler {
 public:
  TextHandler(std::shared_ptr<Sink> sink, Level min_level, bool add_source = true);
  bool Enabled(const Context& ctx, Level level) const override;
  void Handle(const Context& ctx, Record& record) const override;
  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<const Handler> WithGroup(std::string name) const override;

 private:
  std::shared_ptr<Sink> sink_;
  Level min_level_;
  bool add_source_;
  std::string prefix_;  // group prefix for later keys, "g." form
  std::string bound_;   // pre-formatted bound attributes, each " key=value"
};

// Wraps another handler and appends trace_id = the scope's trace identifier
// (32 lowercase hex digits) when the scope carries a valid trace. Where the
// identifier comes from is set once at start-up by SetTraceIDSource.
class TraceHandler : public Handler {
 public:
  explicit TraceHandler(std::shared_ptr<const Handler> underlying) : underlying_(std::move(underlying)) {}
  bool Enabled(const Context& ctx, Level level) const override;
  void Handle(const Context& ctx, Record& record) const override;
  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<const Handler> WithGroup(std::string name) const override;

 private:
  std::shared_ptr<const Handler> underlying_;
};

// Returns the trace identifier carried by a scope, or "" when it carries
// none. Set before any logging thread starts.
using TraceIDSource = std::string (*)(const Context& ctx);
void SetTraceIDSource(TraceIDSource source);

// The message of a logging call, with the call's source location.
struct Msg {
  Msg(const char* t, std::source_location l = std::source_location::current()) : text(t), loc(l) {}
  Msg(std::string_view t, std::source_location l = std::source_location::current()) : text(t), loc(l) {}
  Msg(const std::string& t, std::source_location l = std::source_location::current()) : text(t), loc(l) {}
  std::string_view text;
  std::source_location loc;
};

class Logger {
 public:
  Logger() = default;
  explicit Logger(std::shared_ptr<const Handler> handler) : handler_(std::move(handler)) {}

  // A logger whose lines carry these attributes after the message.
  Logger With(std::vector<Attr> attrs) const;
  Logger WithGroup(std::string name) const;
  const std::shared_ptr<const Handler>& handler() const { return handler_; }

  bool Enabled(const Context& ctx, Level level) const;
  void Log(const Context& ctx, Level level, Msg msg, std::initializer_list<Attr> attrs = {}) const;

  void Debug(Msg msg, std::initializer_list<Attr> attrs = {}) const { Log({}, Level::kDebug, msg, attrs); }
  void Info(Msg msg, std::initializer_list<Attr> attrs = {}) const { Log({}, Level::kInfo, msg, attrs); }
  void Warn(Msg msg, std::initializer_list<Attr> attrs = {}) const { Log({}, Level::kWarn, msg, attrs); }
  void Error(Msg msg, std::initializer_list<Attr> attrs = {}) const { Log({}, Level::kError, msg, attrs); }
  void Debug(const Context& c, Msg msg, std::initializer_list<Attr> attrs = {}) const {
    Log(c, Level::kDebug, msg, attrs);
  }
  void Info(const Context& c, Msg msg, std::initializer_list<Attr> attrs = {}) const {
    Log(c, Level::kInfo, msg, attrs);
  }
  void Warn(const Context& c, Msg msg, std::initializer_list<Attr> attrs = {}) const {
    Log(c, Level::kWarn, msg, attrs);
  }
  void Error(const Context& c, Msg msg, std::initializer_list<Attr> attrs = {}) const {
    Log(c, Level::kError, msg, attrs);
  }

 private:
  std::shared_ptr<const Handler> handler_;
};

// The process-wide default logger. Before SetDefault it writes DEBUG and up
// to standard output with source locations.
Logger Default();
void SetDefault(Logger logger);

// Shorthands for the default logger.
inline void Debug(Msg msg, std::initializer_list<Attr> attrs = {}) {
  Default().Log({}, Level::kDebug, msg, attrs);
}
inline void Info(Msg msg, std::initializer_list<Attr> attrs = {}) {
  Default().Log({}, Level::kInfo, msg, attrs);
}
inline void Warn(Msg msg, std::initializer_list<Attr> attrs = {}) {
  Default().Log({}, Level::kWarn, msg, attrs);
}
inline void Error(Msg msg, std::initializer_list<Attr> attrs = {}) {
  Default().Log({}, Level::kError, msg, attrs);
}

// Formatting helpers, exposed for tests and for other writers of the format.
std::string FormatTime(std::chrono::system_clock::time_point t);
void AppendPair(std::string& out, std::string_view key, const Value& value);

}  // namespace pixtrand::base::log
