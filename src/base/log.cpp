/*
 * Turns a logging call into one line of text and hands it to a sink. Log takes the logger's own
 * handler or the default logger's, asks Enabled before it builds a record, and passes the record
 * by reference down the handler chain to TextHandler, which formats the whole line before its one
 * WriteLine call. Deriving a logger makes a new handler, so the old one stays as it was. Threads
 * share the trace source, an atomic pointer, and the default logger, kept under a mutex and copied
 * per thread.
 */
#include "base/log.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "base/text.h"

namespace pixtrand::base::log {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

std::string Value::Text() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const {
      char buf[64];
      // The shortest digits that read back as the same double: 1.5 gives 1.5. to_chars writes no
      // terminating zero, hence the range up to res.ptr.
      auto res = std::to_chars(buf, buf + sizeof buf, v);
      return std::string(buf, res.ptr);
    }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(Duration d) const { return FormatDuration(d); }
  };
  return std::visit(Visitor{}, v_);
}

namespace {

// The part of a time stamp that changes once a second: the date and time of
// day, and the zone offset.
struct SecondStamp {
  std::time_t secs = -1;
  char date[20] = {};  // "2006-01-02T15:04:05"
  char zone[8] = {};   // "Z" or "+01:00"
};

const SecondStamp& secondStamp(std::time_t secs) {
  // Formatting the local time takes the C library's time-zone lock; a
  // thread's log lines mostly fall into the same second, so each thread
  // keeps the last one.
  thread_local SecondStamp cached;
  if (cached.secs == secs) return cached;
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::strftime(cached.date, sizeof cached.date, "%Y-%m-%dT%H:%M:%S", &tm);
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    std::snprintf(cached.zone, sizeof cached.zone, "Z");
  } else {
    // The sign comes off first, since / and % would carry it into both fields: -12600 becomes
    // 12600 and prints as -03:30.
    const long a = off < 0 ? -off : off;
    std::snprintf(cached.zone, sizeof cached.zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', (a / 3600) % 100,
                  (a % 3600) / 60);
  }
  cached.secs = secs;
  return cached;
}

void appendTime(std::string& out, std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  // Division rounds towards zero, so a time before 1970 can leave a negative rest: -1 ms gives
  // second 0 and -1, which becomes second -1 and 999.
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  const SecondStamp& stamp = secondStamp(secs);
  out += stamp.date;
  const char frac[4] = {'.', static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                        static_cast<char>('0' + millis % 10)};
  out.append(frac, sizeof frac);
  out += stamp.zone;
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point t) {
  std::string out;
  appendTime(out, t);
  return out;
}

namespace {

void appendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out += s;
  }
}

std::string_view shortFile(std::string_view file) {
  const size_t pos = file.rfind("/src/");
  // Cuts after the last /src/, five characters long: /w/src/base/log.cpp gives base/log.cpp. A
  // path without it stays whole.
  if (pos != std::string_view::npos) return file.substr(pos + 5);
  return file;
}

}  // namespace

void AppendPair(std::string& out, std::string_view key, const Value& value) {
  appendText(out, key);
  out += '=';
  if (const auto* s = std::get_if<std::string>(&value.variant())) {
    appendText(out, *s);
  } else if (const auto* i = std::get_if<int64_t>(&value.variant())) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, *i);
    out.append(buf, res.ptr);  // never needs quoting
  } else {
    appendText(out, value.Text());
  }
}

std::shared_ptr<Sink> Sink::Fd(int fd) {
  // WriteLine lets lines up to this size run side by side, so a platform with a smaller PIPE_BUF
  // must not compile.
  static_assert(kWholeWriteBytes <= PIPE_BUF);
  return std::shared_ptr<Sink>(new Sink(
      [fd](std::string_view line) {
        while (!line.empty()) {
          const ssize_t n = ::write(fd, line.data(), line.size());
          if (n < 0) {
            if (errno == EINTR) continue;
            // Any other error drops the rest of this line without telling the caller.
            return;
          }
          line.remove_prefix(static_cast<size_t>(n));
        }
      },
      true));
}

std::shared_ptr<Sink> Sink::Stdout() { return Fd(STDOUT_FILENO); }

TextHandler::TextHandler(std::shared_ptr<Sink> sink, Level min_level, bool add_source)
    : sink_(std::move(sink)), min_level_(min_level), add_source_(add_source) {}

bool TextHandler::Enabled(const Context&, Level level) const { return level >= min_level_; }

void TextHandler::Handle(const Context&, Record& record) const {
  std::string line;
  line.reserve(160 + bound_.size());
  line += "time=";
  appendTime(line, record.time);
  line += " level=";
  line += LevelName(record.level);
  if (add_source_) {
    line += " source=";
    const std::string_view file = shortFile(record.source.file_name());
    char num[16];
    const auto res = std::to_chars(num, num + sizeof num, record.source.line());
    if (NeedsQuoting(file)) {
      std::string src(file);
      src += ':';
      src.append(num, res.ptr);
      AppendQuoted(line, src);
    } else {
      line += file;
      line += ':';
      line.append(num, res.ptr);
    }
  }
  line += " msg=";
  appendText(line, record.message);
  line += bound_;
  for (const Attr& a : record.attrs) {
    line += ' ';
    if (prefix_.empty()) {
      AppendPair(line, a.key, a.value);
    } else {
      AppendPair(line, prefix_ + a.key, a.value);
    }
  }
  // The newline belongs to the same write, or another thread's line could come before it.
  line += '\n';
  sink_->WriteLine(line);
}

// The copy shares the sink. Pairs are formatted now, with the prefix of this moment: binding a=1,
// opening group g, then binding b=2 gives " a=1 g.b=2".
std::shared_ptr<const Handler> TextHandler::WithAttrs(std::vector<Attr> attrs) const {
  auto h = std::make_shared<TextHandler>(*this);
  for (const Attr& a : attrs) {
    h->bound_ += ' ';
    AppendPair(h->bound_, prefix_ + a.key, a.value);
  }
  return h;
}

std::shared_ptr<const Handler> TextHandler::WithGroup(std::string name) const {
  // An empty name must not add a bare dot to the keys.
  if (name.empty()) return std::make_shared<TextHandler>(*this);
  auto h = std::make_shared<TextHandler>(*this);
  // Groups nest: g and then h make the prefix g.h. for later keys; pairs already in bound_ keep
  // theirs.
  h->prefix_ += name + ".";
  return h;
}

namespace {
std::atomic<TraceIDSource> g_trace_source{nullptr};
}

void SetTraceIDSource(TraceIDSource source) { g_trace_source.store(source); }

bool TraceHandler::Enabled(const Context& ctx, Level level) const { return underlying_->Enabled(ctx, level); }

void TraceHandler::Handle(const Context& ctx, Record& record) const {
  // Loaded once, so the null check and the call see the same pointer.
  const TraceIDSource source = g_trace_source.load();
  std::string id = source ? source(ctx) : std::string();
  if (!id.empty()) record.attrs.emplace_back("trace_id", std::move(id));
  underlying_->Handle(ctx, record);
}

std::shared_ptr<const Handler> TraceHandler::WithAttrs(std::vector<Attr> attrs) const {
  // Wrapped again, or lines of the derived logger would lose their trace_id.
  return std::make_shared<TraceHandler>(underlying_->WithAttrs(std::move(attrs)));
}

std::shared_ptr<const Handler> TraceHandler::WithGroup(std::string name) const {
  return std::make_shared<TraceHandler>(underlying_->WithGroup(std::move(name)));
}

Logger Logger::With(std::vector<Attr> attrs) const {
  if (!handler_) return *this;
  return Logger(handler_->WithAttrs(std::move(attrs)));
}

Logger Logger::WithGroup(std::string name) const {
  if (!handler_) return *this;
  return Logger(handler_->WithGroup(std::move(name)));
}

bool Logger::Enabled(const Context& ctx, Level level) const {
  const auto& h = handler_ ? handler_ : Default().handler_;
  return h && h->Enabled(ctx, level);
}

void Logger::Log(const Context& ctx, Level level, Msg msg, std::initializer_list<Attr> attrs) const {
  // Default() returns a temporary that ends with this statement; this shared_ptr keeps its handler
  // alive until Handle returns.
  const std::shared_ptr<const Handler> h = handler_ ? handler_ : Default().handler_;
  if (!h || !h->Enabled(ctx, level)) return;
  Record r;
  r.time = std::chrono::system_clock::now();
  r.level = level;
  r.message = std::string(msg.text);
  r.source = msg.loc;
  r.attrs.reserve(attrs.size() + 1);  // room for a wrapping handler's trace_id
  r.attrs.assign(attrs.begin(), attrs.end());
  h->Handle(ctx, r);
}

namespace {
std::mutex g_default_mu;
// Bumped by every SetDefault; threads keep a copy of the default logger and
// refresh it when this changed, so reading the default takes no lock.
std::atomic<uint64_t> g_default_generation{1};
// Built at first use, so it is there even for a call made during static initialization. Read or
// assign it only with g_default_mu held.
Logger& defaultLogger() {
  static Logger logger(std::make_shared<TextHandler>(Sink::Stdout(), Level::kDebug, true));
  return logger;
}
}  // namespace

Logger Default() {
  thread_local Logger cached;
  // Generations start at 1, so a thread's first call takes the lock and fetches the logger.
  thread_local uint64_t cachedGeneration = 0;
  const uint64_t generation = g_default_generation.load(std::memory_order_acquire);
  if (cachedGeneration != generation) {
    std::lock_guard lock(g_default_mu);
    cached = defaultLogger();
    // Read again under the lock, where no SetDefault can bump it, so the number fits the logger
    // just copied.
    cachedGeneration = g_default_generation.load(std::memory_order_relaxed);
  }
  return cached;
}

void SetDefault(Logger logger) {
  std::lock_guard lock(g_default_mu);
  defaultLogger() = std::move(logger);
  // Bumped after the assignment and under the same lock: a thread that sees the new number finds
  // the new logger. Until its next Default() a thread's old copy keeps the former handler alive.
  g_default_generation.fetch_add(1, std::memory_order_release);
}

}  // namespace pixtrand::base::log
