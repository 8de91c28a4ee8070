#include "service/devtools_redaction.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace pixtrand::service {
namespace {

// How much of a long string is kept.
constexpr size_t kKeptPrefix = 64;

// Members whose whole value is secret (except "name" members below them).
constexpr std::array<std::string_view, 9> kSecretMembers = {
    "headers", "requestHeaders",    "headersText",    "requestHeadersText", "cookie",
    "cookies", "associatedCookies", "blockedCookies", "exemptedCookies"};

struct Frame {
  bool object = false;
  bool secret = false;  // every value below is redacted, except "name" members
  bool params = false;  // the params object of the message
  std::string key;      // object: the member being read
};

// How the next value is written.
struct Rule {
  bool secret = false;  // a scalar is redacted; a container's values are
  bool params = false;  // an object is the message's params
};

bool isSecretMember(std::string_view key) {
  for (std::string_view m : kSecretMembers) {
    if (m == key) return true;
  }
  return false;
}

Rule ruleFor(const std::vector<Frame>& stack) {
  if (stack.empty()) return {};
  const Frame& f = stack.back();
  if (f.secret) return {.secret = !(f.object && f.key == "name")};
  if (!f.object) return {};
  if (isSecretMember(f.key)) return {.secret = true};
  if (f.params && f.key == "value") return {.secret = true};
  if (stack.size() == 1 && f.key == "params") return {.params = true};
  return {};
}

int hexValue(char h) {
  if (h >= '0' && h <= '9') return h - '0';
  if (h >= 'a' && h <= 'f') return h - 'a' + 10;
  if (h >= 'A' && h <= 'F') return h - 'A' + 10;
  return -1;
}

// A member name with its escapes resolved (enough to compare it with the
// plain ASCII names above; other code points become '?').
std::string unescapeKey(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 >= raw.size()) {
      out += raw[i];
      continue;
    }
    const char e = raw[++i];
    if (e != 'u') {
      out += e;
      continue;
    }
    unsigned v = 0;
    bool ok = i + 4 < raw.size();
    for (size_t k = 1; ok && k <= 4; ++k) {
      const int d = hexValue(raw[i + k]);
      ok = d >= 0;
      v = v * 16 + static_cast<unsigned>(d);
    }
    out += ok && v < 0x80 ? static_cast<char>(v) : '?';
    i += std::min<size_t>(4, raw.size() - 1 - i);
  }
  return out;
}

// The end of the string whose opening quote is at i (the index of its
// closing quote), or npos.
size_t stringEnd(std::string_view in, size_t i) {
  for (size_t j = i + 1; j < in.size(); ++j) {
    if (in[j] == '\\') {
      ++j;
    } else if (in[j] == '"') {
      return j;
    }
  }
  return std::string_view::npos;
}

// Where a cut at most at limit leaves whole escapes and UTF-8 sequences.
size_t safeCut(std::string_view raw, size_t limit) {
  size_t j = 0;
  while (j < raw.size() && j < limit) {
    const size_t len = raw[j] != '\\' ? 1 : (j + 1 < raw.size() && raw[j + 1] == 'u' ? 6 : 2);
    if (j + len > limit) break;
    j += len;
  }
  while (j > 0 && j < raw.size() && (static_cast<unsigned char>(raw[j]) & 0xC0) == 0x80) --j;
  return j;
}

void appendString(std::string& out, std::string_view raw) {
  out += '"';
  if (raw.size() <= kMaxLoggedString) {
    out += raw;
  } else {
    out += raw.substr(0, safeCut(raw, kKeptPrefix));
    out += "...[" + std::to_string(raw.size()) + " bytes]";
  }
  out += '"';
}

void appendRedacted(std::string& out) {
  out += '"';
  out += kRedacted;
  out += '"';
}

bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isTokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '+' || c == '.' || c == 'E';
}

// The redacted message; nullopt when it is not well-formed. Stops early
// once the output has reached the size limit (complete is then false).
std::optional<std::string> redact(std::string_view in, bool& complete) {
  enum class Want { kValue, kValueOrEnd, kKey, kKeyOrEnd, kAfter };
  std::string out;
  std::vector<Frame> stack;
  Want want = Want::kValue;
  Rule rule;
  size_t i = 0;
  complete = true;
  for (;;) {
    while (i < in.size() && isWhiteSpace(in[i])) ++i;
    if (out.size() > kMaxLoggedMessage) {
      complete = false;
      return out;
    }
    if (want == Want::kAfter) {
      if (stack.empty()) return i == in.size() ? std::optional(std::move(out)) : std::nullopt;
      if (i >= in.size()) return std::nullopt;
      const char c = in[i++];
      Frame& f = stack.back();
      if (c == ',') {
        out += ',';
        want = f.object ? Want::kKey : Want::kValue;
        if (!f.object) rule = ruleFor(stack);
        continue;
      }
      if (c != (f.object ? '}' : ']')) return std::nullopt;
      out += c;
      stack.pop_back();
      continue;
    }
    if (i >= in.size()) return std::nullopt;
    if (want == Want::kKeyOrEnd || want == Want::kValueOrEnd) {
      if (in[i] == (want == Want::kKeyOrEnd ? '}' : ']')) {
        out += in[i++];
        stack.pop_back();
        want = Want::kAfter;
        continue;
      }
      want = want == Want::kKeyOrEnd ? Want::kKey : Want::kValue;
      if (want == Want::kValue) rule = ruleFor(stack);
    }
    if (want == Want::kKey) {
      if (in[i] != '"') return std::nullopt;
      const size_t end = stringEnd(in, i);
      if (end == std::string_view::npos) return std::nullopt;
      const std::string_view raw = in.substr(i + 1, end - i - 1);
      appendString(out, raw);
      i = end + 1;
      while (i < in.size() && isWhiteSpace(in[i])) ++i;
      if (i >= in.size() || in[i] != ':') return std::nullopt;
      out += ':';
      ++i;
      stack.back().key = raw.find('\\') == std::string_view::npos ? std::string(raw) : unescapeKey(raw);
      rule = ruleFor(stack);
      want = Want::kValue;
      continue;
    }
    // A value.
    const char c = in[i];
    if (c == '{' || c == '[') {
      out += c;
      ++i;
      stack.push_back(Frame{.object = c == '{', .secret = rule.secret, .params = rule.params});
      want = c == '{' ? Want::kKeyOrEnd : Want::kValueOrEnd;
      continue;
    }
    if (c == '"') {
      const size_t end = stringEnd(in, i);
      if (end == std::string_view::npos) return std::nullopt;
      if (rule.secret) {
        appendRedacted(out);
      } else {
        appendString(out, in.substr(i + 1, end - i - 1));
      }
      i = end + 1;
    } else {
      const size_t start = i;
      while (i < in.size() && isTokenChar(in[i])) ++i;
      if (i == start) return std::nullopt;
      if (rule.secret) {
        appendRedacted(out);
      } else {
        out += in.substr(start, i - start);
      }
    }
    want = Want::kAfter;
  }
}

}  // namespace

std::string redactDevToolsMessage(std::string_view message) {
  bool complete = true;
  std::optional<std::string> out = redact(message, complete);
  if (!out) return "[unparsed DevTools message of " + std::to_string(message.size()) + " bytes]";
  if (complete && out->size() <= kMaxLoggedMessage) return std::move(*out);
  out->resize(safeCut(*out, kMaxLoggedMessage));
  *out += "...[message of " + std::to_string(message.size()) + " bytes]";
  return std::move(*out);
}

bool isDevToolsMessage(std::string_view text) {
  for (char c : text) {
    if (!isWhiteSpace(c)) return c == '{';
  }
  return false;
}

}  // namespace pixtrand::service
