#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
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
      auto res = std::to_chars(buf, buf + sizeof buf, v);
      return std::string(buf, res.ptr);
    }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(Duration d) const { return FormatDuration(d); }
  };
  return std::visit(Visitor{}, v_);
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", millis);
  out += frac;
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    const long a = off < 0 ? -off : off;
    char z[48];
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    out += z;
  }
  return out;
}

namespace {

void appendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

std::string_view shortFile(std::string_view file) {
  const size_t pos = file.rfind("/src/");
  if (pos != std::string_view::npos) return file.substr(pos + 5);
  return file;
}

}  // namespace

void AppendPair(std::string& out, std::string_view key, const Value& value) {
  appendText(out, key);
  out += '=';
  appendText(out, value.Text());
}

std::shared_ptr<Sink> Sink::Stdout() {
  return std::make_shared<Sink>([](std::string_view line) {
    while (!line.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  });
}

TextHandler::TextHandler(std::shared_ptr<Sink> sink, Level min_level, bool add_source)
    : sink_(std::move(sink)), min_level_(min_level), add_source_(add_source) {}

bool TextHandler::Enabled(const Context&, Level level) const { return level >= min_level_; }

void TextHandler::Handle(const Context&, const Record& record) const {
  std::string line;
  line.reserve(160 + bound_.size());
  line += "time=";
  line += FormatTime(record.time);
  line += " level=";
  line += LevelName(record.level);
  if (add_source_) {
    line += " source=";
    std::string src(shortFile(record.source.file_name()));
    src += ':';
    src += std::to_string(record.source.line());
    appendText(line, src);
  }
  line += " msg=";
  appendText(line, record.message);
  line += bound_;
  for (const Attr& a : record.attrs) {
    line += ' ';
    AppendPair(line, prefix_ + a.key, a.value);
  }
  line += '\n';
  sink_->WriteLine(line);
}

std::shared_ptr<const Handler> TextHandler::WithAttrs(std::vector<Attr> attrs) const {
  auto h = std::make_shared<TextHandler>(*this);
  for (const Attr& a : attrs) {
    h->bound_ += ' ';
    AppendPair(h->bound_, prefix_ + a.key, a.value);
  }
  return h;
}

std::shared_ptr<const Handler> TextHandler::WithGroup(std::string name) const {
  if (name.empty()) return std::make_shared<TextHandler>(*this);
  auto h = std::make_shared<TextHandler>(*this);
  h->prefix_ += name + ".";
  return h;
}

namespace {
std::atomic<TraceIDSource> g_trace_source{nullptr};
}

void SetTraceIDSource(TraceIDSource source) { g_trace_source.store(source); }

bool TraceHandler::Enabled(const Context& ctx, Level level) const { return underlying_->Enabled(ctx, level); }

void TraceHandler::Handle(const Context& ctx, const Record& record) const {
  const TraceIDSource source = g_trace_source.load();
  std::string id = source ? source(ctx) : std::string();
  if (id.empty()) {
    underlying_->Handle(ctx, record);
    return;
  }
  Record copy = record;
  copy.attrs.emplace_back("trace_id", std::move(id));
  underlying_->Handle(ctx, copy);
}

std::shared_ptr<const Handler> TraceHandler::WithAttrs(std::vector<Attr> attrs) const {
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
  const std::shared_ptr<const Handler> h = handler_ ? handler_ : Default().handler_;
  if (!h || !h->Enabled(ctx, level)) return;
  Record r;
  r.time = std::chrono::system_clock::now();
  r.level = level;
  r.message = std::string(msg.text);
  r.source = msg.loc;
  r.attrs.assign(attrs.begin(), attrs.end());
  h->Handle(ctx, r);
}

namespace {
std::mutex g_default_mu;
Logger& defaultLogger() {
  static Logger logger(std::make_shared<TextHandler>(Sink::Stdout(), Level::kDebug, true));
  return logger;
}
}  // namespace

Logger Default() {
  std::lock_guard lock(g_default_mu);
  return defaultLogger();
}

void SetDefault(Logger logger) {
  std::lock_guard lock(g_default_mu);
  defaultLogger() = std::move(logger);
}

}  // namespace pixtrand::base::log
