/*
 * Describes the running process as a list of attributes and combines two such lists. Both public
 * functions write through one replace-or-append helper, so precedence is simply the order of the
 * calls: whatever is applied later wins. The environment list goes through splitting, trimming and
 * percent decoding first, and any failure there returns an error instead of a partial resource.
 */
#include "traces/resource.h"

#include <unistd.h>

#include <array>
#include <filesystem>

#include "base/text.h"

namespace pixtrand::traces {
namespace {

// Linear scan: a known key keeps its position and takes the new value, so a list built only
// through here has no repeated keys.
void set(Attributes& attrs, KeyValue kv) {
  for (auto& a : attrs) {
    if (a.key == kv.key) {
      a.value = std::move(kv.value);
      return;
    }
  }
  attrs.push_back(std::move(kv));
}

std::string programName() {
  std::array<char, 4096> buf{};
  // readlink neither terminates the text nor reports truncation, so the string is built from n. On
  // failure the empty result makes service.name plain "unknown_service".
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return "";
  return std::filesystem::path(std::string(buf.data(), static_cast<size_t>(n))).filename().string();
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // The bounds checks turn an escape cut off by the end, such as "a%2", into -1 and so into an
    // error. For "%2C", hi is 2 and lo is 12, giving 44, a comma.
    const int hi = i + 1 < s.size() ? hexDigit(s[i + 1]) : -1;
    const int lo = i + 2 < s.size() ? hexDigit(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return base::Fail("bad percent escape in " + base::Quote(s));
    out.push_back(static_cast<char>(hi << 4 | lo));
    // Together with the loop's own step this passes the whole escape, so output is never decoded
    // twice: "%2541" becomes "%41".
    i += 2;
  }
  return out;
}

}  // namespace

const AttributeValue* Resource::Find(std::string_view key) const {
  for (const auto& a : attributes) {
    if (a.key == key) return &a.value;
  }
  return nullptr;
}

base::Result<Resource> DefaultResource(const Env& env) {
  Resource r;
  const std::string program = programName();
  r.attributes.emplace_back("service.name", "unknown_service" + (program.empty() ? "" : ":" + program));
  r.attributes.emplace_back("telemetry.sdk.language", "cpp");
  r.attributes.emplace_back("telemetry.sdk.name", "pixtrand");
  r.attributes.emplace_back("telemetry.sdk.version", PIXTRAND_VERSION);
  if (auto list = env.Lookup("OTEL_RESOURCE_ATTRIBUTES")) {
    // A comma-separated list of key=value items, values percent-encoded;
    // a malformed list is refused whole.
    Attributes from_env;
    // Splitting comes before decoding, so a comma written as %2C stays inside its value.
    for (const auto& item : base::Split(*list, ',')) {
      const auto trimmed = base::TrimSpace(item);
      if (trimmed.empty()) continue;
      // The first "=" separates, so "a=b=c" gives key "a" and value "b=c".
      const auto eq = trimmed.find('=');
      if (eq == std::string_view::npos) {
        return base::Fail("invalid OTEL_RESOURCE_ATTRIBUTES: missing = in " + base::Quote(trimmed));
      }
      const std::string key(base::TrimSpace(trimmed.substr(0, eq)));
      if (key.empty())
        return base::Fail("invalid OTEL_RESOURCE_ATTRIBUTES: empty key in " + base::Quote(trimmed));
      auto value = percentDecode(base::TrimSpace(trimmed.substr(eq + 1)));
      if (!value) return base::Fail(base::Error::Wrap("invalid OTEL_RESOURCE_ATTRIBUTES", value.error()));
      set(from_env, {key, std::move(*value)});
    }
    for (auto& kv : from_env) set(r.attributes, std::move(kv));
  }
  if (auto name = env.Lookup("OTEL_SERVICE_NAME")) set(r.attributes, {"service.name", *name});
  return r;
}

base::Result<Resource> MergeResources(const Resource& base, const Resource& overriding) {
  // An empty schema URL means none was given and conflicts with nothing.
  if (!base.schema_url.empty() && !overriding.schema_url.empty() &&
      base.schema_url != overriding.schema_url) {
    return base::Fail("conflicting schema URLs " + base::Quote(base.schema_url) + " and " +
                      base::Quote(overriding.schema_url));
  }
  Resource out = base;
  if (!overriding.schema_url.empty()) out.schema_url = overriding.schema_url;
  for (const auto& kv : overriding.attributes) set(out.attributes, kv);
  return out;
}

}  // namespace pixtrand::traces
