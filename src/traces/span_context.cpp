/*
 * Parses, edits and writes the tracestate list. Parse and Insert apply the same key and value
 * checks and the same limit, so a list built here has at most 32 well-formed members with unique
 * keys. Insert and Delete work on a copy and leave the original alone. Order matters: String
 * writes members as stored, and Insert puts its member first.
 */
#include "traces/span_context.h"

#include <algorithm>

namespace pixtrand::traces {
namespace {

constexpr size_t kMaxMembers = 32;

bool isLcAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isKeyChar(char c) { return isLcAlpha(c) || isDigit(c) || c == '_' || c == '-' || c == '*' || c == '/'; }

// simple-key = lcalpha 0*255( lcalpha / DIGIT / "_" / "-"/ "*" / "/" )
// multi-tenant-key = tenant-id "@" system-id
//   tenant-id = ( lcalpha / DIGIT ) 0*240( keychar )
//   system-id = lcalpha 0*13( keychar )
bool validKey(std::string_view key) {
  const size_t at = key.find('@');
  // Skips the first character, which has its own rule, so s must not be empty; each caller below
  // tests that first.
  auto chars_ok = [](std::string_view s) { return std::all_of(s.begin() + 1, s.end(), isKeyChar); };
  if (at == std::string_view::npos) {
    return !key.empty() && key.size() <= 256 && isLcAlpha(key[0]) && chars_ok(key);
  }
  // In t1@sys the tenant is t1 and the system is sys. A second @ falls into the system part and is
  // refused there by isKeyChar.
  const std::string_view tenant = key.substr(0, at);
  const std::string_view system = key.substr(at + 1);
  return !tenant.empty() && tenant.size() <= 241 && (isLcAlpha(tenant[0]) || isDigit(tenant[0])) &&
         chars_ok(tenant) && !system.empty() && system.size() <= 14 && isLcAlpha(system[0]) &&
         chars_ok(system);
}

// value = 0*255(chr) nblk-chr; nblk-chr = %x21-2B / %x2D-3C / %x3E-7E; chr = %x20 / nblk-chr
bool validValue(std::string_view value) {
  if (value.empty() || value.size() > 256 || value.back() == ' ') return false;
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c >= 0x20 && c <= 0x7e && c != ',' && c != '='; });
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<TraceState> TraceState::Parse(std::string_view header) {
  TraceState ts;
  size_t pos = 0;
  // For a=1,b=2 (7 characters) pos goes 0, 4, 8 and the loop stops. An empty header gives one
  // blank member and so an empty list, not an error.
  while (pos <= header.size()) {
    size_t comma = header.find(',', pos);
    if (comma == std::string_view::npos) comma = header.size();
    const std::string_view member = trimOWS(header.substr(pos, comma - pos));
    pos = comma + 1;
    if (member.empty()) continue;
    // The split is at the first =, so a=b=c has the value b=c, which validValue refuses.
    const size_t eq = member.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = member.substr(0, eq);
    const std::string_view value = member.substr(eq + 1);
    if (!validKey(key) || !validValue(value) || ts.Get(key)) return std::nullopt;
    // Blank members were skipped above and do not count; the 33rd real member fails the whole
    // header.
    if (ts.members_.size() == kMaxMembers) return std::nullopt;
    ts.members_.emplace_back(key, value);
  }
  return ts;
}

std::string TraceState::String() const {
  std::string out;
  for (const auto& [k, v] : members_) {
    if (!out.empty()) out += ',';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::optional<std::string_view> TraceState::Get(std::string_view key) const {
  for (const auto& [k, v] : members_) {
    // The view points into members_, so it must not outlive this TraceState.
    if (k == key) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<TraceState> TraceState::Insert(std::string_view key, std::string_view value) const {
  if (!validKey(key) || !validValue(value)) return std::nullopt;
  // Removing the key first frees its place: in a full list of 32, a replacement goes to 31 and
  // back to 32, while a new key still finds 32 and fails.
  TraceState out = Delete(key);
  if (out.members_.size() == kMaxMembers) return std::nullopt;
  out.members_.insert(out.members_.begin(), {std::string(key), std::string(value)});
  return out;
}

TraceState TraceState::Delete(std::string_view key) const {
  TraceState out = *this;
  std::erase_if(out.members_, [&](const auto& m) { return m.first == key; });
  return out;
}

}  // namespace pixtrand::traces
