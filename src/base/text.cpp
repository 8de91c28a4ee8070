/*
 * Quotes, checks and converts byte strings for logs, messages and HTTP headers. decodeRune is the
 * shared base: it turns bytes into a code point or reports them invalid. AppendQuoted and
 * ToValidUTF8 advance by the length it returns, or by one byte when that is 0, so malformed input
 * cannot stall them. Quoting and the test for whether quoting is needed both rely on isPrintable,
 * so a code point that gets escaped outside ASCII also makes a log value quoted.
 */
#include "base/text.h"

#include <cctype>
#include <cstdint>

namespace pixtrand::base {
namespace {

// Decodes one UTF-8 code point at s[i]; returns its length, or 0 if invalid.
size_t decodeRune(std::string_view s, size_t i, uint32_t* cp) {
  // The caller guarantees i < s.size(). On a return of 0, *cp may hold a partial value and must
  // not be used.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  size_t len = 0;
  uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    *cp = b0 & 0x1F;
    // The smallest code point that needs this length; a smaller result is an overlong encoding and
    // is refused at the end.
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    *cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    *cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // Continuation bytes have the form 10xxxxxx and add six bits each: C3 A9 gives 3, then (3 <<
    // 6) | 0x29 = 0xE9.
    if ((b & 0xC0) != 0x80) return 0;
    *cp = (*cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values past the Unicode range and UTF-16 surrogates. C0 AF, for
  // example, decodes to 0x2F, below the minimum of 0x80, so it cannot pass for a slash.
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return len;
}

// Code points that show nothing or change how the text around them shows:
// the Unicode format characters (bidirectional overrides and isolates,
// zero-width characters, invisible operators, tags, ...), variation
// selectors and the blank fillers. Written raw, they let a text look
// different from what it is.
bool isInvisible(uint32_t cp) {
  // The tests run in ascending order, and each block relies on the earlier ones having returned:
  // the open-ended cp >= 0x2066 further down is bounded by its block's limit of 0x206F.
  if (cp < 0x034F) return cp == 0xAD;
  if (cp <= 0x2000) {
    return cp == 0x034F || (cp >= 0x0600 && cp <= 0x0605) || cp == 0x061C || cp == 0x06DD || cp == 0x070F ||
           cp == 0x0890 || cp == 0x0891 || cp == 0x08E2 || cp == 0x115F || cp == 0x1160 || cp == 0x17B4 ||
           cp == 0x17B5 || (cp >= 0x180B && cp <= 0x180F);
  }
  if (cp <= 0x206F) {
    return (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2060 && cp <= 0x2064) || cp >= 0x2066;
  }
  return cp == 0x3164 || (cp >= 0xFE00 && cp <= 0xFE0F) || cp == 0xFEFF || cp == 0xFFA0 ||
         (cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0x110BD || cp == 0x110CD ||
         (cp >= 0x13430 && cp <= 0x1343F) || (cp >= 0x1BCA0 && cp <= 0x1BCA3) ||
         (cp >= 0x1D173 && cp <= 0x1D17A) || (cp >= 0xE0000 && cp <= 0xE0FFF);
}

bool isPrintable(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;  // C1 controls
  if (cp >= 0x2028 && cp <= 0x2029) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if (cp == 0xFFFE || cp == 0xFFFF) return false;
  if (cp >= 0xF0000) return false;  // supplementary private use
  return !isInvisible(cp);
}

// Writes exactly the given number of digits, highest first and zero-padded: 0x85 with 4 digits
// gives 0085. Higher bits are dropped, so digits must fit the value.
void appendHex(std::string& out, uint32_t v, int digits) {
  static const char* kHex = "0123456789abcdef";
  for (int k = digits - 1; k >= 0; --k) out += kHex[(v >> (4 * k)) & 0xF];
}

// Printable ASCII that Quote copies as it is (everything from ' ' to '~'
// except the backslash and the double quote).
constexpr bool plainASCII(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '\\' && c != '"'; }

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    // Runs of plain ASCII are copied in one go.
    size_t j = i;
    while (j < text.size() && plainASCII(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) {
      out.append(text.data() + i, j - i);
      i = j;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = decodeRune(text, i, &cp);
    // Only the one byte is escaped, and decoding starts afresh at the next, so C3 followed by "("
    // becomes \xc3 and a plain "(".
    if (len == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    switch (cp) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (isPrintable(cp)) {
          out.append(text.substr(i, len));
        } else if (cp < 0x80) {
          // Only ASCII controls without a short escape get here, such as NUL, which becomes \x00.
          out += "\\x";
          appendHex(out, cp, 2);
        } else if (cp < 0x10000) {
          out += "\\u";
          appendHex(out, cp, 4);
        } else {
          out += "\\U";
          appendHex(out, cp, 8);
        }
    }
    i += len;
  }
  out += '"';
}

std::string Quote(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

bool NeedsQuoting(std::string_view text) {
  // An empty value would leave nothing to see after the equals sign.
  if (text.empty()) return true;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // The first test covers the ASCII controls as well as the space. A backslash alone does not
      // ask for quotes, although Quote would double it.
      if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = decodeRune(text, i, &cp);
    if (len == 0) return true;
    if (cp == ' ' || cp == '=' || cp == '"' || !isPrintable(cp)) return true;
    // isPrintable accepts most of these, so Quote keeps them raw, but unquoted they would look
    // like the end of a value.
    if (cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F ||
        cp == 0x205F || cp == 0x3000) {
      return true;  // Unicode white space
    }
    i += len;
  }
  return false;
}

// Empty parts are kept, so the result has one part more than there are separators: "a,,b" gives
// "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  // The result is a view into the caller's characters and must not outlive them.
  return text;
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  // The cast matters: a negative char passed to tolower is undefined behaviour. Bytes are
  // converted one by one, by the C locale.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string ToValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t len = decodeRune(text, i, &cp);
    if (len == 0) {
      // One U+FFFD stands for each rejected byte, not for each sequence: E2 82 at the end of the
      // text gives two.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folding is limited to the letter range, since "[" and "{" also differ by 0x20 and must stay
    // distinct. The locale plays no part.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsHTTPToken(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // The view's length leaves out the literal's terminating NUL, so a NUL byte in text is
    // refused.
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool IsHTTPFieldValue(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (!text.empty() && (blank(text.front()) || blank(text.back()))) return false;
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 would compare below 0x20 and be refused without the
    // cast.
    const auto b = static_cast<unsigned char>(c);
    // This refuses CR and LF too, so a value cannot end its header line early.
    if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
  }
  return true;
}

}  // namespace pixtrand::base
