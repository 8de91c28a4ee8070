#include "api/middleware/page_url.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <optional>
#include <string>

#include "base/text.h"

namespace pixtrand::api::middleware {
namespace {

namespace urls = boost::urls;

// Kept as they are, everything else percent-encoded: what RFC 3986 allows in
// a path, and in a query or fragment, and "%" of existing escapes (one that
// starts no escape is left for the parser to refuse).
constexpr urls::grammar::lut_chars kPathChars = urls::pchars + '/' + '%';
constexpr urls::grammar::lut_chars kQueryChars = urls::pchars + '/' + '?' + '%';
// In the authority only bytes outside ASCII are encoded: what else is wrong
// there stays wrong.
constexpr urls::grammar::lut_chars kAuthorityChars([](char c) {
  return static_cast<unsigned char>(c) < 0x80;
});

// The scheme that text starts with (RFC 3986: a letter, then letters,
// digits, "+", "-" or ".", then ":"), if any.
std::optional<std::string_view> schemeOf(std::string_view text) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !letter(text[0])) return std::nullopt;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return text.substr(0, i);
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

base::Result<urls::url> strict(std::string_view text) {
  auto parsed = urls::parse_uri_reference(text);
  if (!parsed) return base::Fail(parsed.error().message());
  return urls::url(*parsed);
}

}  // namespace

base::Result<urls::url> PageURL(std::string_view raw) {
  for (const char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return base::Fail("control character in URL");
  }
  if (!raw.empty() && (raw.front() == ' ' || raw.back() == ' ')) return base::Fail("blank at an end of URL");
  const auto scheme = schemeOf(raw);
  if (!scheme || !(base::EqualFoldASCII(*scheme, "http") || base::EqualFoldASCII(*scheme, "https"))) {
    return strict(raw);
  }

  std::string_view rest = raw.substr(scheme->size() + 1);
  const std::string_view beforeQuery = rest.substr(0, rest.find_first_of("?#"));
  if (beforeQuery.find('\\') != std::string_view::npos) return base::Fail("backslash in URL");
  std::string out(raw.substr(0, scheme->size() + 1));
  if (rest.starts_with("//")) {
    const size_t end = std::min(rest.find('/', 2), beforeQuery.size());
    out += urls::encode(rest.substr(0, end), kAuthorityChars);
    rest.remove_prefix(end);
  }
  const size_t fragment = rest.find('#');
  const std::string_view beforeFragment = rest.substr(0, fragment);
  const size_t query = beforeFragment.find('?');
  out += urls::encode(beforeFragment.substr(0, query), kPathChars);
  if (query != std::string_view::npos)
    out += "?" + urls::encode(beforeFragment.substr(query + 1), kQueryChars);
  if (fragment != std::string_view::npos) out += "#" + urls::encode(rest.substr(fragment + 1), kQueryChars);
  return strict(out);
}

}  // namespace pixtrand::api::middleware
