/*
 * Reads and writes JSON text. Reader is a pull parser over a buffer: Peek classifies the next
 * value, a Read call consumes it, and containers are walked with BeginObject and NextMember or
 * BeginArray and NextElement. lexNumber and lexString check the grammar and find a token's end
 * without moving p_ on success; their callers convert the bytes and then advance. The first error
 * sticks and moves p_ to the end, so a loop needs one test afterwards. Writer appends to a string
 * and tracks commas in need_comma_. DecodeDynamic and EncodeDynamic build on the two for values of
 * free shape.
 */
#include "cdp/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cdp/errors.h"

namespace pixtrand::cdp::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The first byte in [p, end) that a string scan must look at: a quote, a
// backslash, a control character or a byte of a multi-byte sequence.
inline const char* scanPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  // A block is loaded only while 16 bytes remain, so nothing past end is read; the byte loop below
  // handles the tail.
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes 0x00-0x1F and 0x80-0xFF are both "less than 0x20".
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                     _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(hit);
    // Bit k of the mask stands for byte k, so the lowest set bit is the first hit.
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
  }
  return end;
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a character that is not a hex digit; lexString relies on this to refuse bad
// escapes before decodeString combines the digits.
inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Picks the length by the size of the code point. U+20AC takes the three-byte branch: 0xE0 | 2,
// 0x80 | 2 and 0x80 | 0x2C give E2 82 AC. Surrogates are not filtered here; decodeString replaces
// them before calling.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string describeChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Bytes outside printable ASCII are shown in hex, so that a raw newline appears in an error text
  // as 0x0a.
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", u);
  return buf;
}

// Mixes one byte at a time with wrapping 64-bit arithmetic. The hash is only a quick filter:
// NextMember compares the names themselves when two hashes agree, so a collision cannot cause a
// false duplicate.
uint64_t hashName(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (const char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

// Base64 tables: each decoding table maps a character to its 6 bits already
// placed where they land in the little-endian 24-bit group of its position,
// or to a value with bit 24 set for characters outside the alphabet.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Valid entries stay below bit 24, so after the four lookups are ORed one test of v >> 24 tells
// whether any character was bad.
constexpr uint32_t kBad = 0x01FFFFFF;

struct B64Tables {
  std::array<uint32_t, 256> d0, d1, d2, d3;
  constexpr B64Tables() : d0(), d1(), d2(), d3() {
    for (int i = 0; i < 256; ++i) d0[i] = d1[i] = d2[i] = d3[i] = kBad;
    for (uint32_t v = 0; v < 64; ++v) {
      const auto c = static_cast<unsigned char>(kB64[v]);
      // "TWFu" has the values 19, 22, 5 and 46. ORing their entries gives 0x6E614D, whose bytes in
      // little-endian memory are 4D 61 6E, the text "Man".
      d0[c] = v << 2;
      d1[c] = (v >> 4) | ((v & 0x0F) << 12);
      d2[c] = ((v >> 2) << 8) | ((v & 0x03) << 22);
      d3[c] = v << 16;
    }
  }
};
constexpr B64Tables kB64Tables;

base::Error base64Error(size_t at) {
  return base::Error::New("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

// --- RawMessage ---

RawMessage::RawMessage(std::string text) {
  auto owned = std::make_shared<const std::string>(std::move(text));
  // The view is taken after the text has reached its final place: moving a short string can change
  // the address of its characters, while moving the shared_ptr below does not.
  view_ = *owned;
  owner_ = std::move(owned);
}

bool RawMessage::IsEmptyValue() const {
  // Compares exact text, so "{ }" with a space inside, "0" and "false" do not count as empty.
  return view_.empty() || view_ == "{}" || view_ == "[]" || view_ == "\"\"" || view_ == "null";
}

// --- base64 ---

void AppendBase64(std::string& out, std::string_view bytes) {
  const size_t n = bytes.size();
  const size_t start = out.size();
  // Each started group of three bytes takes four characters: 3 bytes give 4, 4 bytes give 8, none
  // give 0.
  const size_t len = (n + 2) / 3 * 4;
  // Text already in out is kept and the new part is written in place; the lambda returns the final
  // size of the whole string.
  out.resize_and_overwrite(start + len, [&](char* buf, size_t) {
    char* o = buf + start;
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
      const uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8) | s[i + 2];
      o[0] = kB64[v >> 18];
      o[1] = kB64[(v >> 12) & 0x3F];
      o[2] = kB64[(v >> 6) & 0x3F];
      o[3] = kB64[v & 0x3F];
      o += 4;
    }
    if (n - i == 1) {
      // One byte left: its 8 bits fill one character and the top 2 bits of the next, so "M"
      // becomes "TQ==".
      const uint32_t v = uint32_t{s[i]} << 16;
      o[0] = kB64[v >> 18];
      o[1] = kB64[(v >> 12) & 0x3F];
      o[2] = '=';
      o[3] = '=';
    } else if (n - i == 2) {
      // Two bytes left: 16 bits spread over three characters, so "Ma" becomes "TWE=".
      const uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8);
      o[0] = kB64[v >> 18];
      o[1] = kB64[(v >> 12) & 0x3F];
      o[2] = kB64[(v >> 6) & 0x3F];
      o[3] = '=';
    }
    return start + len;
  });
}

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  AppendBase64(out, bytes);
  return out;
}

// Appends the decoded bytes to out. When it fails, out has its former length and content. Padding
// is required, and line breaks or spaces are refused like other characters outside the alphabet.
base::Status DecodeBase64(std::string_view text, std::string& out) {
  const size_t n = text.size();
  if (n == 0) return base::Ok();
  // Reports where the incomplete group starts: five characters give offset 4.
  if (n % 4 != 0) return std::unexpected(base64Error(n / 4 * 4));
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t start = out.size();
  const size_t quads = n / 4;
  size_t bad = std::string::npos;
  size_t written = 0;
  // One byte of slack: every group is stored as 4 bytes and advances by 3.
  out.resize_and_overwrite(start + quads * 3 + 1, [&](char* buf, size_t) {
    char* o = buf + start;
    const auto& t = kB64Tables;
    size_t q = 0;
    for (; q + 1 < quads; ++q) {  // all groups but the last, which may hold padding
      const unsigned char* g = s + q * 4;
      const uint32_t v = t.d0[g[0]] | t.d1[g[1]] | t.d2[g[2]] | t.d3[g[3]];
      if (v >> 24) {
        bad = q * 4;
        // Returning start cuts off the groups already written.
        return start;
      }
      std::memcpy(o, &v, 4);
      o += 3;
    }
    const unsigned char* g = s + q * 4;
    // An '=' counts as padding only at the end of the last group. In "ab=c" pad stays 0, so the
    // '=' is looked up like any other character and rejected.
    int pad = 0;
    if (g[3] == '=') pad = (g[2] == '=') ? 2 : 1;
    // Padded positions contribute 0 instead of the table's bad value.
    const uint32_t v = t.d0[g[0]] | t.d1[g[1]] | (pad == 2 ? 0 : t.d2[g[2]]) | (pad >= 1 ? 0 : t.d3[g[3]]);
    if (v >> 24) {
      bad = q * 4;
      return start;
    }
    std::memcpy(o, &v, 4);
    // One padding character leaves 2 bytes and two leave 1. The size returned below also drops the
    // slack byte and the unused part of the 4-byte store.
    o += 3 - pad;
    written = static_cast<size_t>(o - (buf + start));
    return start + written;
  });
  if (bad != std::string::npos) {
    // Point at the first character of the group outside the alphabet.
    for (size_t k = bad; k < bad + 4; ++k) {
      // An '=' in the last two positions is passed over here, so that a bad character beside it is
      // the one reported.
      const bool padding = s[k] == '=' && k + 2 >= n;
      if (kB64Tables.d0[s[k]] == kBad && !padding) return std::unexpected(base64Error(k));
    }
    // Reached when no character could be singled out, as in "ab=c"; the start of the group is
    // reported.
    return std::unexpected(base64Error(bad));
  }
  return base::Ok();
}

// --- UTF-8 ---

size_t ValidUTF8Length(const unsigned char* p, const unsigned char* end) {
  // Returns the length of the sequence at p, or 0 when it is malformed or cut short by end.
  // Requires p < end, since the first byte is read unchecked.
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  const auto avail = static_cast<size_t>(end - p);
  // The bounds test comes first, so p[i] is never read at or past end.
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  // Lead bytes C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned char lo = 0x80, hi = 0xBF;
    // A smaller second byte would encode a value below U+0800, which has a shorter form.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned char lo = 0x80, hi = 0xBF;
    // The lower bound excludes values below U+10000, the upper bound below excludes values above
    // U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// --- Reader ---

Reader::Reader(std::string_view text, std::shared_ptr<const std::string> owner)
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), owner_(std::move(owner)) {}

// Records an error about a value's type or range; unlike SyntaxError it does not wrap
// ErrJSONSyntax. A later error does not replace the first. It returns false so that callers can
// return its result directly.
bool Reader::Fail(std::string message) {
  if (!err_) err_ = base::Error::New(std::move(message));
  p_ = end_;
  return false;
}

bool Reader::SyntaxError(std::string message) {
  if (!err_) {
    // The offset comes from p_ before it is moved to the end, so callers that scan with a local
    // pointer set p_ to the offending character first.
    err_ = base::Error::WithCause("json: " + message + " (offset " + std::to_string(p_ - begin_) + ")",
                                  ErrJSONSyntax);
  }
  p_ = end_;
  return false;
}

void Reader::skipSpace() {
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
}

// Skips white space but leaves the value itself unread. Numbers are reported as '0' whatever they
// start with, and 0 stands for the end of the text or an earlier error.
char Reader::Peek() {
  if (err_) return 0;
  skipSpace();
  if (p_ == end_) return 0;
  const char c = *p_;
  if (c == '-' || isDigit(c)) return '0';
  return c;
}

const char* Reader::KindName(char kind) {
  switch (kind) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    case '0': return "number";
    default: return "value";
  }
}

// Called when the next value is not of the wanted kind, and decides which error that is: the text
// has ended, the character cannot start a value (both syntax errors), or the value is well formed
// so far but of another kind.
bool Reader::TypeError(const char* target) {
  const char kind = Peek();
  if (err_) return false;
  if (kind == 0) return SyntaxError("unexpected end of JSON input");
  if (std::string_view("{[\"tfn0").find(kind) == std::string_view::npos) {
    return SyntaxError("invalid character " + describeChar(kind) + " looking for beginning of value");
  }
  return Fail(std::string("json: cannot unmarshal ") + KindName(kind) + " into " + target);
}

// Checks only the word's own bytes. In "nullx" the x stays unread and is refused by whichever call
// looks for the next separator or the end.
bool Reader::lexLiteral(std::string_view word) {
  if (static_cast<size_t>(end_ - p_) < word.size()) {
    return SyntaxError("unexpected end of JSON input");
  }
  if (std::memcmp(p_, word.data(), word.size()) != 0) {
    // Finds the first differing character for the offset: "nuxl" fails at the x, two bytes into
    // the word.
    for (size_t i = 0; i < word.size(); ++i) {
      if (p_[i] != word[i]) {
        p_ += i;
        return SyntaxError("invalid character " + describeChar(*p_) + " in literal " + std::string(word));
      }
    }
  }
  p_ += word.size();
  return true;
}

bool Reader::ReadNull() {
  if (Peek() != 'n') return TypeError("null");
  return lexLiteral("null");
}

bool Reader::ReadBool(bool& v) {
  const char k = Peek();
  if (k == 't') {
    // Set before the word is checked, so v may have changed even when the call fails.
    v = true;
    return lexLiteral("true");
  }
  if (k == 'f') {
    v = false;
    return lexLiteral("false");
  }
  return TypeError("bool");
}

// Finds the end of the number at p_ and leaves p_ at its start, since callers still convert the
// range p_ to out_end. integer turns false for a fraction or an exponent, even in 1.0 or 1e3.
bool Reader::lexNumber(const char*& out_end, bool& integer) {
  const char* p = p_;
  integer = true;
  if (p < end_ && *p == '-') ++p;
  if (p == end_) return SyntaxError("unexpected end of JSON input");
  if (*p == '0') {
    // Nothing may follow a leading zero but a fraction or an exponent: "012" ends after the 0, and
    // the remaining "12" fails at the caller's next check.
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (p < end_ && isDigit(*p)) ++p;
  } else {
    p_ = p;
    return SyntaxError("invalid character " + describeChar(*p) + " in numeric literal");
  }
  if (p < end_ && *p == '.') {
    integer = false;
    ++p;
    if (p == end_ || !isDigit(*p)) {
      p_ = p;
      return SyntaxError(p == end_ ? "unexpected end of JSON input"
                                   : "invalid character after decimal point");
    }
    while (p < end_ && isDigit(*p)) ++p;
  }
  if (p < end_ && (*p == 'e' || *p == 'E')) {
    integer = false;
    ++p;
    if (p < end_ && (*p == '+' || *p == '-')) ++p;
    if (p == end_ || !isDigit(*p)) {
      p_ = p;
      return SyntaxError(p == end_ ? "unexpected end of JSON input" : "invalid character in exponent");
    }
    while (p < end_ && isDigit(*p)) ++p;
  }
  out_end = p;
  return true;
}

// Gives the value in i when is_int is true and in d otherwise. 9223372036854775808 is one too
// large for int64_t, so it arrives in d.
bool Reader::ReadNumber(int64_t& i, double& d, bool& is_int) {
  if (Peek() != '0') return TypeError("number");
  const char* end = nullptr;
  if (!lexNumber(end, is_int)) return false;
  if (is_int) {
    auto [ptr, ec] = std::from_chars(p_, end, i);
    if (ec != std::errc()) is_int = false;  // too large for 64 bits: keep it as a double
  }
  if (!is_int) {
    auto [ptr, ec] = std::from_chars(p_, end, d);
    // Not even a double can hold it, as with 1e999.
    if (ec != std::errc()) return Fail("json: number " + std::string(p_, end) + " out of range");
  }
  p_ = end;
  return true;
}

bool Reader::ReadInt(int64_t& v) {
  if (Peek() != '0') return TypeError("integer");
  const char* end = nullptr;
  bool integer = false;
  if (!lexNumber(end, integer)) return false;
  const std::string text(p_, end);
  // Refused by notation rather than value: 1.0 and 1e3 fail although both are whole numbers.
  if (!integer) return Fail("json: cannot unmarshal number " + text + " into integer");
  auto [ptr, ec] = std::from_chars(p_, end, v);
  if (ec != std::errc()) return Fail("json: cannot unmarshal number " + text + " into 64-bit integer");
  p_ = end;
  return true;
}

bool Reader::ReadDouble(double& v) {
  if (Peek() != '0') return TypeError("number");
  const char* end = nullptr;
  bool integer = false;
  if (!lexNumber(end, integer)) return false;
  auto [ptr, ec] = std::from_chars(p_, end, v);
  if (ec != std::errc()) return Fail("json: number " + std::string(p_, end) + " out of range");
  p_ = end;
  return true;
}

// Expects p_ on the opening quote and sets out_end to the closing one. plain stays true when the
// bytes between them can be used as they are; an escape or invalid UTF-8 clears it and sends the
// caller to decodeString.
bool Reader::lexString(const char*& out_end, bool& plain) {
  const char* p = p_ + 1;  // past the opening quote
  plain = true;
  for (;;) {
    p = scanPlain(p, end_);
    if (p == end_) {
      p_ = p;
      return SyntaxError("unexpected end of JSON input");
    }
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      out_end = p;
      return true;
    }
    if (c == '\\') {
      plain = false;
      // The backslash is the last byte, so p[1] must not be read.
      if (end_ - p < 2) {
        p_ = end_;
        return SyntaxError("unexpected end of JSON input");
      }
      switch (p[1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': p += 2; break;
        case 'u':
          // Backslash, u and four digits make six bytes. Surrogate pairing is not checked here;
          // decodeString deals with it.
          if (end_ - p < 6) {
            p_ = end_;
            return SyntaxError("unexpected end of JSON input");
          }
          for (int k = 2; k < 6; ++k) {
            if (hexValue(p[k]) < 0) {
              p_ = p + k;
              return SyntaxError("invalid character " + describeChar(p[k]) +
                                 " in \\u hexadecimal character escape");
            }
          }
          p += 6;
          break;
        default:
          p_ = p + 1;
          return SyntaxError("invalid character " + describeChar(p[1]) + " in string escape code");
      }
      continue;
    }
    if (c < 0x20) {
      p_ = p;
      return SyntaxError("invalid character " + describeChar(*p) + " in string literal");
    }
    const size_t n = ValidUTF8Length(reinterpret_cast<const unsigned char*>(p),
                                     reinterpret_cast<const unsigned char*>(end_));
    if (n == 0) {
      // Invalid UTF-8 is not an error: the byte is passed over and decodeString puts U+FFFD in its
      // place.
      plain = false;
      ++p;
    } else {
      p += n;
    }
  }
}

// Decodes text that lexString has accepted, and depends on that: it reads the character after a
// backslash and four hex digits after a u without checking them again.
void Reader::decodeString(const char* p, const char* end, std::string& out) {
  out.clear();
  // Escapes shrink when decoded, but an invalid byte grows from one byte to three, so the string
  // may still have to grow.
  out.reserve(static_cast<size_t>(end - p));
  while (p < end) {
    const char* run = scanPlain(p, end);
    out.append(p, run);
    p = run;
    if (p >= end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '\\') {
      const char e = p[1];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto hex4 = [](const char* h) {
            return static_cast<uint32_t>((hexValue(h[0]) << 12) | (hexValue(h[1]) << 8) |
                                         (hexValue(h[2]) << 4) | hexValue(h[3]));
          };
          uint32_t cp = hex4(p + 2);
          p += 6;
          // A high surrogate needs a low one right behind it. D83D followed by DE00 gives 0x10000
          // + (0x3D << 10) + 0x200 = 0x1F600, appended as one character.
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
              const uint32_t lo = hex4(p + 2);
              if (lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                p += 6;
                appendUTF8(out, cp);
                continue;
              }
            }
            out += kReplacement;
            continue;
          }
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            out += kReplacement;
            continue;
          }
          appendUTF8(out, cp);
          // p is already past the six bytes; continue resumes the outer loop and skips the p += 2
          // meant for short escapes.
          continue;
        }
      }
      p += 2;
      continue;
    }
    const size_t n = ValidUTF8Length(reinterpret_cast<const unsigned char*>(p),
                                     reinterpret_cast<const unsigned char*>(end));
    if (n == 0) {
      out += kReplacement;
      ++p;
    } else {
      out.append(p, n);
      p += n;
    }
  }
}

// Avoids a copy where it can: out points into the input for a plain string and into scratch
// otherwise, so it is valid only as long as the one it points to is alive and unchanged.
bool Reader::readStringAt(std::string_view& out, std::string& scratch) {
  const char* end = nullptr;
  bool plain = false;
  if (!lexString(end, plain)) return false;
  if (plain) {
    out = std::string_view(p_ + 1, static_cast<size_t>(end - (p_ + 1)));
  } else {
    decodeString(p_ + 1, end, scratch);
    out = scratch;
  }
  p_ = end + 1;
  return true;
}

bool Reader::ReadStringView(std::string_view& out, std::string& scratch) {
  if (Peek() != '"') return TypeError("string");
  return readStringAt(out, scratch);
}

bool Reader::ReadString(std::string& out) {
  if (Peek() != '"') return TypeError("string");
  const char* end = nullptr;
  bool plain = false;
  if (!lexString(end, plain)) return false;
  if (plain) {
    out.assign(p_ + 1, end);
  } else {
    decodeString(p_ + 1, end, out);
  }
  p_ = end + 1;
  return true;
}

bool Reader::BeginObject() {
  if (Peek() != '{') return TypeError("object");
  if (levels_.size() >= static_cast<size_t>(kMaxDepth)) return Fail("json: exceeded max depth");
  ++p_;
  // Remembers how many keys and decoded names exist now, so that endLevel can drop exactly those
  // this object adds.
  levels_.push_back(Level{true, true, keys_.size(), arena_.size()});
  return true;
}

// Forgets the names of the container being closed. A key that had to be decoded lives in arena_,
// so its view dies here.
void Reader::endLevel() {
  const Level lv = levels_.back();
  levels_.pop_back();
  keys_.resize(lv.keys_start);
  while (arena_.size() > lv.arena_start) arena_.pop_back();
}

// Moves to the next member and leaves p_ at its value, which the caller must read or skip before
// calling again. False means either the closing brace or an error, so callers check ok() after the
// loop.
bool Reader::NextMember(std::string_view& key) {
  if (err_ || levels_.empty() || !levels_.back().object) return false;
  Level& lv = levels_.back();
  skipSpace();
  if (p_ == end_) return SyntaxError("unexpected end of JSON input");
  // Tested before the comma is consumed, so {"a":1,} is refused: after the comma a quote is
  // required.
  if (*p_ == '}') {
    ++p_;
    endLevel();
    return false;
  }
  if (lv.first) {
    lv.first = false;
  } else {
    if (*p_ != ',')
      return SyntaxError("invalid character " + describeChar(*p_) + " after object key:value pair");
    ++p_;
    skipSpace();
    if (p_ == end_) return SyntaxError("unexpected end of JSON input");
  }
  if (*p_ != '"') {
    return SyntaxError("invalid character " + describeChar(*p_) +
                       " looking for beginning of object key string");
  }
  std::string scratch;
  std::string_view name;
  if (!readStringAt(name, scratch)) return false;
  // The name was decoded into the local scratch. It is moved to arena_ and the view taken again
  // from there, as scratch ends with this call and moving a short string moves its characters.
  if (name.data() == scratch.data()) {
    arena_.push_back(std::move(scratch));
    name = arena_.back();
  }
  if (!general_) {
    const uint64_t h = hashName(name);
    for (size_t i = lv.keys_start; i < keys_.size(); ++i) {
      if (keys_[i].hash == h && keys_[i].name == name) {
        return Fail("json: duplicate member name \"" + std::string(name) + "\"");
      }
    }
    keys_.push_back(Key{h, name});
  }
  skipSpace();
  if (p_ == end_) return SyntaxError("unexpected end of JSON input");
  if (*p_ != ':') return SyntaxError("invalid character " + describeChar(*p_) + " after object key");
  ++p_;
  key = name;
  return true;
}

bool Reader::BeginArray() {
  if (Peek() != '[') return TypeError("array");
  if (levels_.size() >= static_cast<size_t>(kMaxDepth)) return Fail("json: exceeded max depth");
  ++p_;
  levels_.push_back(Level{false, true, keys_.size(), arena_.size()});
  return true;
}

// True means that an element should follow, not that one does: for [1,] it returns true after the
// comma and the caller's read then fails on the bracket. False means the end or an error, as in
// NextMember.
bool Reader::NextElement() {
  if (err_ || levels_.empty() || levels_.back().object) return false;
  Level& lv = levels_.back();
  skipSpace();
  if (p_ == end_) return SyntaxError("unexpected end of JSON input");
  if (*p_ == ']') {
    ++p_;
    endLevel();
    return false;
  }
  if (lv.first) {
    lv.first = false;
    return true;
  }
  if (*p_ != ',') return SyntaxError("invalid character " + describeChar(*p_) + " after array element");
  ++p_;
  return true;
}

// Walks one value of any kind without storing it. With check_names it goes through BeginObject and
// NextMember, so repeated names are refused; without it, it scans directly and pushes no levels,
// which leaves depth as the only guard on recursion.
bool Reader::skipValue(int depth, bool check_names) {
  if (depth > kMaxDepth) return Fail("json: exceeded max depth");
  const char kind = Peek();
  switch (kind) {
    case '{': {
      if (check_names) {
        if (!BeginObject()) return false;
        std::string_view key;
        while (NextMember(key)) {
          if (!skipValue(depth + 1, true)) return false;
        }
        // NextMember also returns false on an error, so the end of the loop alone does not mean
        // success.
        return ok();
      }
      ++p_;
      skipSpace();
      // The empty object is handled before the loop, so that inside it a closing brace right after
      // a comma is an error.
      if (p_ < end_ && *p_ == '}') {
        ++p_;
        return true;
      }
      for (;;) {
        skipSpace();
        if (p_ == end_) return SyntaxError("unexpected end of JSON input");
        if (*p_ != '"') {
          return SyntaxError("invalid character " + describeChar(*p_) +
                             " looking for beginning of object key string");
        }
        const char* end = nullptr;
        bool plain = false;
        if (!lexString(end, plain)) return false;
        p_ = end + 1;
        skipSpace();
        if (p_ == end_) return SyntaxError("unexpected end of JSON input");
        if (*p_ != ':') return SyntaxError("invalid character " + describeChar(*p_) + " after object key");
        ++p_;
        if (!skipValue(depth + 1, false)) return false;
        skipSpace();
        if (p_ == end_) return SyntaxError("unexpected end of JSON input");
        if (*p_ == ',') {
          ++p_;
          continue;
        }
        if (*p_ == '}') {
          ++p_;
          return true;
        }
        return SyntaxError("invalid character " + describeChar(*p_) + " after object key:value pair");
      }
    }
    case '[': {
      if (check_names) {
        if (!BeginArray()) return false;
        while (NextElement()) {
          if (!skipValue(depth + 1, true)) return false;
        }
        return ok();
      }
      ++p_;
      skipSpace();
      if (p_ < end_ && *p_ == ']') {
        ++p_;
        return true;
      }
      for (;;) {
        if (!skipValue(depth + 1, false)) return false;
        skipSpace();
        if (p_ == end_) return SyntaxError("unexpected end of JSON input");
        if (*p_ == ',') {
          ++p_;
          continue;
        }
        if (*p_ == ']') {
          ++p_;
          return true;
        }
        return SyntaxError("invalid character " + describeChar(*p_) + " after array element");
      }
    }
    case '"': {
      const char* end = nullptr;
      bool plain = false;
      if (!lexString(end, plain)) return false;
      p_ = end + 1;
      return true;
    }
    case 't': return lexLiteral("true");
    case 'f': return lexLiteral("false");
    case 'n': return lexLiteral("null");
    case '0': {
      const char* end = nullptr;
      bool integer = false;
      if (!lexNumber(end, integer)) return false;
      p_ = end;
      return true;
    }
    case 0:
      if (err_) return false;
      return SyntaxError("unexpected end of JSON input");
    default:
      return SyntaxError("invalid character " + describeChar(kind) + " looking for beginning of value");
  }
}

// Starts counting from the containers already open, so the depth limit covers the whole text and
// not just the skipped part.
bool Reader::Skip() { return skipValue(static_cast<int>(levels_.size()), !general_); }

// Takes the value's text unchanged, without the white space around it. The value is checked for
// syntax, but repeated names inside it pass.
bool Reader::ReadRaw(RawMessage& out) {
  skipSpace();
  const char* start = p_;
  if (!skipValue(static_cast<int>(levels_.size()), false)) return false;
  const std::string_view text(start, static_cast<size_t>(p_ - start));
  // With an owner the result shares the buffer; without one the text is copied, as nothing else
  // would keep it alive.
  out = owner_ ? RawMessage(owner_, text) : RawMessage(std::string(text));
  return true;
}

// To be called after the top-level value: it refuses leftovers such as the x in "nullx" or the 12
// in "012", which the readers leave behind.
bool Reader::Finish() {
  if (err_) return false;
  skipSpace();
  if (p_ != end_) return SyntaxError("invalid character " + describeChar(*p_) + " after top-level value");
  return true;
}

// --- Writer ---

void AppendString(std::string& out, std::string_view s) {
  // Writes s as a quoted string. Non-ASCII characters go out as they are, and each invalid byte
  // becomes U+FFFD, so the result is valid UTF-8 whatever s holds.
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    const char* run = scanPlain(p, end);
    out.append(p, run);
    p = run;
    if (p >= end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      const size_t n = ValidUTF8Length(reinterpret_cast<const unsigned char*>(p),
                                       reinterpret_cast<const unsigned char*>(end));
      if (n == 0) {
        out += kReplacement;
        ++p;
      } else {
        out.append(p, n);
        p += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++p;
  }
  out += '"';
}

void Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  // The first member follows the brace directly, without a comma.
  need_comma_ = false;
}

void Writer::EndObject() {
  out_ += '}';
  // Set here because an empty object leaves it false, and the 1 in [{},1] needs its comma.
  need_comma_ = true;
}

void Writer::Key(std::string_view name) {
  beforeValue();
  AppendString(out_, name);
  out_ += ':';
  // The value belongs to this name, so no comma may come between them.
  need_comma_ = false;
}

void Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  need_comma_ = false;
}

void Writer::EndArray() {
  out_ += ']';
  need_comma_ = true;
}

void Writer::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s);
}

void Writer::Int(int64_t v) {
  beforeValue();
  // The longest value, -9223372036854775808, takes 20 characters.
  char buf[24];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, ptr);
}

void Writer::Uint(uint64_t v) {
  beforeValue();
  char buf[24];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, ptr);
}

void Writer::Double(double v) {
  beforeValue();
  // JSON has no notation for infinity or NaN. null keeps the text well formed, while ok_ records
  // that the value was lost.
  if (!std::isfinite(v)) {
    ok_ = false;
    out_ += "null";
    return;
  }
  char buf[32];
  // Writes the shortest text that reads back as the same double, at most 24 characters. 1.0 comes
  // out as "1", which DecodeDynamic then reads as an integer.
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, ptr);
}

void Writer::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  beforeValue();
  out_ += "null";
}

// Copies text in without checking it, so json must be one complete value. Empty text becomes null,
// since a key or a comma with nothing after it would break the output.
void Writer::Raw(std::string_view json) {
  beforeValue();
  if (json.empty()) {
    out_ += "null";
  } else {
    out_.append(json);
  }
}

void Writer::Base64(std::string_view bytes) {
  beforeValue();
  // The base64 alphabet has no character that needs escaping, so the text skips AppendString.
  out_ += '"';
  AppendBase64(out_, bytes);
  out_ += '"';
}

// --- free-shape values ---

void EncodeDynamic(Writer& w, const boost::json::value& v) {
  // Writes the value recursively, with members in the order the object holds them. A double that
  // is not finite is written as null and marked in the writer.
  switch (v.kind()) {
    case boost::json::kind::null: w.Null(); break;
    case boost::json::kind::bool_: w.Bool(v.get_bool()); break;
    case boost::json::kind::int64: w.Int(v.get_int64()); break;
    case boost::json::kind::uint64: w.Uint(v.get_uint64()); break;
    case boost::json::kind::double_: w.Double(v.get_double()); break;
    case boost::json::kind::string: w.String(std::string_view(v.get_string())); break;
    case boost::json::kind::array:
      w.BeginArray();
      for (const auto& e : v.get_array()) EncodeDynamic(w, e);
      w.EndArray();
      break;
    case boost::json::kind::object:
      w.BeginObject();
      for (const auto& m : v.get_object()) {
        w.Key(std::string_view(m.key()));
        EncodeDynamic(w, m.value());
      }
      w.EndObject();
      break;
  }
}

// Reads the next value whatever its kind. Arrays and objects are built in a local and moved into v
// at the end, so a failure inside one leaves v as it was.
bool DecodeDynamic(Reader& r, boost::json::value& v, int depth) {
  if (depth > Reader::kMaxDepth) return r.Fail("json: exceeded max depth");
  switch (r.Peek()) {
    case '{': {
      if (!r.BeginObject()) return false;
      boost::json::object obj;
      std::string_view key;
      while (r.NextMember(key)) {
        boost::json::value member;
        if (!DecodeDynamic(r, member, depth + 1)) return false;
        // A repeated name (general decoding only; the protocol's rules
        // refuse it) keeps the last value.
        obj.insert_or_assign(key, std::move(member));
      }
      // Tells the closing brace from an error, since NextMember returns false for both.
      if (!r.ok()) return false;
      v = std::move(obj);
      return true;
    }
    case '[': {
      if (!r.BeginArray()) return false;
      boost::json::array arr;
      while (r.NextElement()) {
        boost::json::value element;
        if (!DecodeDynamic(r, element, depth + 1)) return false;
        arr.push_back(std::move(element));
      }
      if (!r.ok()) return false;
      v = std::move(arr);
      return true;
    }
    case '"': {
      std::string s;
      if (!r.ReadString(s)) return false;
      v = boost::json::string(s);
      return true;
    }
    case 't':
    case 'f': {
      bool b = false;
      if (!r.ReadBool(b)) return false;
      v = b;
      return true;
    }
    case 'n': v = nullptr; return r.ReadNull();
    case '0': {
      int64_t i = 0;
      double d = 0;
      bool is_int = false;
      if (!r.ReadNumber(i, d, is_int)) return false;
      if (is_int) {
        // Integers arrive as int64. One above that range arrives as a double, so a large uint64
        // written by EncodeDynamic does not come back as the same kind.
        v = i;
      } else {
        v = d;
      }
      return true;
    }
    default: return r.TypeError("value");
  }
}

}  // namespace pixtrand::cdp::json
