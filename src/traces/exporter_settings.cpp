/*
 * Works out the settings of an OTLP exporter from the program's options, the environment and
 * built-in defaults, in that order of precedence, with a trace-specific variable ahead of the
 * general one. ExporterOptionsFromEndpoint turns an endpoint string into options and picks the
 * protocol; ResolveHTTPSettings or ResolveGRPCSettings then settles address and TLS use, calls
 * resolveCommon for the rest, and checks the headers last, once their source is known. Malformed
 * endpoint, timeout and header variables are logged and skipped, whereas unusable certificates,
 * addresses and header names are returned as errors. RedactEndpoint stands apart and hides
 * credentials in an endpoint's text.
 */
#include "traces/exporter_settings.h"

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <charconv>

#include "base/log.h"
#include "base/text.h"

namespace pixtrand::traces {
namespace {

namespace urls = boost::urls;

// For "TIMEOUT" this tries OTEL_EXPORTER_OTLP_TRACES_TIMEOUT, then OTEL_EXPORTER_OTLP_TIMEOUT. An
// empty variable counts as unset, so an empty trace-specific one falls through to the general one.
std::optional<std::string> traceEnv(const Env& env, std::string_view suffix) {
  return LookupFirst(
      env, {"OTEL_EXPORTER_OTLP_TRACES_" + std::string(suffix), "OTEL_EXPORTER_OTLP_" + std::string(suffix)});
}

// Whether c may appear in an HTTP header name (a token).
bool tokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case ('A' 0x41 becomes 'a' 0x61), so one range
  // test covers both.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

base::Status checkHTTPHeader(const std::string& name, const std::string& value) {
  if (name.empty()) return base::Fail("invalid header name \"\"");
  for (unsigned char c : name) {
    if (!tokenChar(c)) return base::Fail("invalid header name " + base::Quote(name));
  }
  // Tab and bytes from 0x80 up are accepted; other control characters are refused, above all CR
  // and LF, which would end the header line. The error names the header but not its value, which
  // may be a secret.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f)
      return base::Fail("invalid value for header " + base::Quote(name));
  }
  return base::Ok();
}

// Expects a key already in lower case, as ResolveGRPCSettings passes it; upper-case letters are
// refused.
base::Status checkGRPCMetadata(const std::string& key, const std::string& value) {
  if (key.empty()) return base::Fail("invalid metadata key \"\"");
  for (unsigned char c : key) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '_' || c == '.';
    if (!ok) return base::Fail("invalid metadata key " + base::Quote(key));
  }
  if (key.starts_with("grpc-")) return base::Fail("reserved metadata key " + base::Quote(key));
  // The length test keeps a key that is just "-bin" from counting as binary; its value goes
  // through the check below like any other.
  if (key.size() > 4 && key.ends_with("-bin")) return base::Ok();  // binary values are sent encoded
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7e) return base::Fail("invalid value for metadata key " + base::Quote(key));
  }
  return base::Ok();
}

// "k=v,k2=v2" with percent-encoded values, as the OpenTelemetry variables
// write headers; bad items are skipped with a warn line.
std::map<std::string, std::string> parseEnvHeaders(const std::string& text) {
  std::map<std::string, std::string> out;
  for (const auto& item : base::Split(text, ',')) {
    // Only the first '=' separates, so "auth=Basic YQ==" gives the value "Basic YQ==". Decoding
    // comes after the split, so a comma inside a value has to be written %2C.
    const auto eq = item.find('=');
    const std::string key(base::TrimSpace(std::string_view(item).substr(0, eq)));
    // Must come before the value is cut out: with no '=', eq + 1 wraps to 0 and the whole item
    // would be taken as the value.
    if (eq == std::string::npos || key.empty()) {
      base::log::Warn("ignoring malformed header in OTEL_EXPORTER_OTLP_HEADERS");
      continue;
    }
    const auto raw = base::TrimSpace(std::string_view(item).substr(eq + 1));
    auto decoded = urls::make_pct_string_view(raw);
    if (!decoded) {
      base::log::Warn("ignoring malformed header in OTEL_EXPORTER_OTLP_HEADERS", {{"header", key}});
      continue;
    }
    // A repeated key keeps its last value.
    out[key] = decoded->decode();
  }
  return out;
}

struct envEndpoint {
  std::string authority;
  std::string path;
  // Unset when the scheme is neither http nor https; the resolvers then fall back to TLS.
  std::optional<bool> insecure;
};

// OTEL_EXPORTER_OTLP_TRACES_ENDPOINT (the path as written) or
// OTEL_EXPORTER_OTLP_ENDPOINT (the path followed by /v1/traces for HTTP).
std::optional<envEndpoint> endpointFromEnv(const Env& env, bool http) {
  for (const bool specific : {true, false}) {
    const char* name = specific ? "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT" : "OTEL_EXPORTER_OTLP_ENDPOINT";
    const auto text = env.Lookup(name);
    // The first variable that is set decides: if it is invalid the search ends, and the general
    // one is not tried in its place.
    if (!text) continue;
    auto u = urls::parse_absolute_uri(*text);
    // "localhost:4317" without a scheme parses as scheme "localhost" and path "4317"; the
    // authority test is what rejects it.
    if (!u || !u->has_authority() || u->encoded_host().empty()) {
      base::log::Warn("ignoring invalid endpoint variable", {{"variable", name}});
      return std::nullopt;
    }
    envEndpoint out;
    out.authority = u->encoded_authority();
    if (u->scheme() == "http") out.insecure = true;
    if (u->scheme() == "https") out.insecure = false;
    std::string path(u->encoded_path());
    if (http && !specific) {
      while (!path.empty() && path.back() == '/') path.pop_back();
      path += kDefaultHTTPPath;
    }
    out.path = path.empty() ? "/" : path;
    return out;
  }
  return std::nullopt;
}

// A value other than true or false, in any case, reads as unset, so the caller's next source
// decides.
std::optional<bool> boolFromEnv(const Env& env, std::string_view suffix) {
  const auto v = traceEnv(env, suffix);
  if (!v) return std::nullopt;
  if (base::EqualFoldASCII(*v, "true")) return true;
  if (base::EqualFoldASCII(*v, "false")) return false;
  return std::nullopt;
}

// Settings shared by both protocols, filled from the options, the
// environment and the defaults.
base::Status resolveCommon(const ExporterOptions& o, const Env& env, ExporterSettings& s) {
  // Headers are replaced as a whole, not merged: one header in the options is enough for the
  // variable to be ignored.
  if (!o.headers.empty()) {
    s.headers = o.headers;
  } else if (auto h = traceEnv(env, "HEADERS")) {
    s.headers = parseEnvHeaders(*h);
  }
  if (o.compression) {
    s.gzip = *o.compression == "gzip";
  } else if (auto c = traceEnv(env, "COMPRESSION")) {
    s.gzip = *c == "gzip";
  }
  if (o.timeout && *o.timeout > base::Duration::zero()) {
    s.timeout = *o.timeout;
  } else if (auto t = traceEnv(env, "TIMEOUT")) {
    uint64_t ms = 0;
    const auto [end, ec] = std::from_chars(t->data(), t->data() + t->size(), ms);
    // The whole text must be a positive number: "10000" gives 10 s, while "10s" stops before its
    // end, "-1" does not parse and "0" is refused, each leaving the timeout as it was.
    if (ec == std::errc() && end == t->data() + t->size() && ms > 0) {
      s.timeout = std::chrono::milliseconds(ms);
    } else {
      base::log::Warn("ignoring invalid OTEL_EXPORTER_OTLP_TIMEOUT", {{"value", *t}});
    }
  }
  // A TLS configuration in the options stands alone; the certificate variables are then not even
  // read.
  if (o.tls) {
    s.tls = o.tls;
    return base::Ok();
  }
  const auto ca = traceEnv(env, "CERTIFICATE");
  const auto cert = traceEnv(env, "CLIENT_CERTIFICATE");
  const auto key = traceEnv(env, "CLIENT_KEY");
  if (!ca && !cert && !key) return base::Ok();
  TLSConfig tls;
  if (ca) {
    auto pem = ReadFile(*ca);
    if (!pem)
      return base::Fail(base::Error::Wrap("failed to read OTEL_EXPORTER_OTLP_CERTIFICATE", pem.error()));
    auto [certs, count] = ParsePEMCertificates(*pem);
    if (count == 0) return base::Fail("no PEM certificate in " + base::Quote(*ca));
    tls.root_certificates = std::move(certs);
  }
  if (cert && key) {
    auto c = ReadFile(*cert);
    if (!c)
      return base::Fail(base::Error::Wrap("failed to read OTEL_EXPORTER_OTLP_CLIENT_CERTIFICATE", c.error()));
    auto k = ReadFile(*key);
    if (!k) return base::Fail(base::Error::Wrap("failed to read OTEL_EXPORTER_OTLP_CLIENT_KEY", k.error()));
    // Checked here so that a key that does not belong to the certificate fails at set-up rather
    // than at a handshake.
    if (auto st = CheckKeyPair(*c, *k); !st) {
      return base::Fail(base::Error::Wrap("invalid OTEL_EXPORTER_OTLP client certificate", st.error()));
    }
    tls.client_certificate = std::move(*c);
    tls.client_key = std::move(*k);
  } else if (cert || key) {
    return base::Fail(
        "both OTEL_EXPORTER_OTLP_CLIENT_CERTIFICATE and OTEL_EXPORTER_OTLP_CLIENT_KEY must be set");
  }
  s.tls = std::move(tls);
  return base::Ok();
}

}  // namespace

ExporterPlan ExporterOptionsFromEndpoint(const std::string& endpoint, std::optional<bool> insecure,
                                         const std::map<std::string, std::string>& headers,
                                         const std::string& compressor, base::Duration timeout,
                                         std::optional<TLSConfig> tls) {
  ExporterPlan plan;
  auto& o = plan.options;
  const bool http = endpoint.starts_with("http://");
  const bool https = endpoint.starts_with("https://");
  const auto sep = endpoint.find("://");
  const std::string rest = sep == std::string::npos ? endpoint : endpoint.substr(sep + 3);
  if (http || https) {
    plan.protocol = Protocol::kHTTP;
    const bool plain = insecure.value_or(http);
    const auto slash = rest.find('/');
    o.endpoint = rest.substr(0, slash);
    if (slash != std::string::npos && slash + 1 < rest.size()) o.url_path = "/" + rest.substr(slash + 1);
    // The scheme (or the option) decides, both ways, so the environment
    // cannot turn TLS off behind the program's back.
    o.insecure = plain;
  } else {
    plan.protocol = Protocol::kGRPC;
    o.endpoint = rest;
    if (insecure) o.insecure = *insecure;
  }
  o.headers = headers;
  // An empty name or "none" leaves the option unset, so the compression variable still counts.
  if (!compressor.empty() && compressor != "none") o.compression = compressor;
  if (timeout > base::Duration::zero()) o.timeout = timeout;
  if (tls) {
    // Over gRPC a TLS configuration wins over the insecure flag; over HTTP
    // the scheme (or the flag) decides and the configuration serves HTTPS.
    if (plan.protocol == Protocol::kGRPC) o.insecure.reset();
    o.tls = std::move(tls);
  }
  return plan;
}

base::Result<ExporterSettings> ResolveHTTPSettings(const ExporterOptions& o, const Env& env) {
  ExporterSettings s;
  const auto from_env = endpointFromEnv(env, true);
  // Address, path and insecure flag are each chosen separately, so an address from the options can
  // go with a path from the endpoint variable.
  std::string authority = o.endpoint ? *o.endpoint : from_env ? from_env->authority : "localhost:4318";
  s.url_path = o.url_path ? *o.url_path : from_env ? from_env->path : std::string(kDefaultHTTPPath);
  s.insecure = o.insecure
                   ? *o.insecure
                   : boolFromEnv(env, "INSECURE").value_or(from_env && from_env->insecure.value_or(false));
  auto parsed = urls::parse_authority(authority);
  if (!parsed) return base::Fail("invalid endpoint " + base::Quote(authority));
  if (parsed->has_userinfo()) {
    // The authority is left out of this message because quoting it would print the credentials.
    return base::Fail("credentials in the endpoint are not supported, use a header instead");
  }
  if (parsed->encoded_host().empty()) return base::Fail("no host in endpoint " + base::Quote(authority));
  // For "[::1]:4318" host becomes "::1" without the brackets, while target keeps the text as
  // written.
  s.host = parsed->host_type() == urls::host_type::ipv6 ? std::string(parsed->host_address())
                                                        : std::string(parsed->encoded_host());
  // An empty port, as in "h:", counts as none and takes the scheme's default.
  s.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port())
                                                         : (s.insecure ? "80" : "443");
  s.target = authority;
  // Needs a leading '/', so "v1/traces" is refused.
  if (!urls::parse_origin_form(s.url_path)) {
    return base::Fail("invalid URL path " + base::Quote(s.url_path));
  }
  if (auto st = resolveCommon(o, env, s); !st) return base::Fail(st.error());
  for (const auto& [name, value] : s.headers) {
    if (auto st = checkHTTPHeader(name, value); !st) return base::Fail(st.error());
  }
  return s;
}

base::Result<ExporterSettings> ResolveGRPCSettings(const ExporterOptions& o, const Env& env) {
  ExporterSettings s;
  const auto from_env = endpointFromEnv(env, false);
  s.target = o.endpoint ? *o.endpoint : from_env ? from_env->authority : "localhost:4317";
  if (o.insecure) {
    s.insecure = *o.insecure;
  } else if (auto v = boolFromEnv(env, "INSECURE")) {
    s.insecure = *v;
  } else {
    s.insecure = from_env && from_env->insecure.value_or(false);
  }
  if (s.target.empty()) return base::Fail("empty target address");
  // The target is not parsed as a URL here, so an '@' anywhere in it is refused.
  if (s.target.find('@') != std::string::npos) {
    return base::Fail("credentials in the endpoint are not supported, use a header instead");
  }
  if (auto st = resolveCommon(o, env, s); !st) return base::Fail(st.error());
  // Only a configuration from the options forces TLS; certificates from the environment leave the
  // flag as chosen above.
  if (o.tls) s.insecure = false;
  std::map<std::string, std::string> metadata;
  for (const auto& [name, value] : s.headers) {
    // Names that differ only in case merge: "X-Id" sorts before "x-id", so the value of "x-id"
    // remains.
    const std::string key = base::ToLower(name);
    if (auto st = checkGRPCMetadata(key, value); !st) return base::Fail(st.error());
    metadata[key] = value;
  }
  s.headers = std::move(metadata);
  return s;
}

std::string RedactEndpoint(const std::string& endpoint) {
  const auto sep = endpoint.find("://");
  const size_t start = sep == std::string::npos ? 0 : sep + 3;
  const auto end = endpoint.find('/', start);
  const auto at = endpoint.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return endpoint;
  return endpoint.substr(0, start) + "REDACTED" + endpoint.substr(at);
}

}  // namespace pixtrand::traces
