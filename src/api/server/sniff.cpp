/*
 * Names the media type of a byte string by walking a fixed, ordered table of signatures and
 * returning the type of the first one that matches. The kind in a table row picks the match
 * function, a pure test over string views. The input is first cut to kSniffLen bytes, and a second
 * view without leading whitespace serves the HTML, XML and plain text tests, while the other
 * signatures must sit at byte 0. The returned views point at string literals, so they stay valid
 * for the life of the program.
 */
#include "api/server/sniff.h"

#include <array>
#include <cstdint>

namespace pixtrand::api {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

// Whitespace bytes of the sniffing algorithm (0xWS).
bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
// Tag-terminating bytes (0xTT).
bool isTT(unsigned char b) { return b == ' ' || b == '>'; }

enum class Kind { kHTML, kExact, kMasked, kMP4, kText };

// One row of the table. Patterns holding NUL bytes are written as sv literals, because a view
// built from a plain char pointer would end at the first NUL.
struct Signature {
  Kind kind;
  // For kHTML the letters must be upper case, since matchHTML raises only the data byte; kMP4 and
  // kText leave it empty.
  std::string_view pattern;
  std::string_view mask;  // kMasked only; same length as pattern
  bool skip_ws;           // kMasked only: match after leading whitespace
  std::string_view type;
};

constexpr Signature html(std::string_view tag) { return {Kind::kHTML, tag, {}, false, kHTML}; }
constexpr Signature exact(std::string_view sig, std::string_view type) {
  return {Kind::kExact, sig, {}, false, type};
}
constexpr Signature masked(std::string_view pattern, std::string_view mask, std::string_view type,
                           bool skip_ws = false) {
  return {Kind::kMasked, pattern, mask, skip_ws, type};
}

// Matched in order; the first match wins.
constexpr std::array kSignatures = {
    html("<!DOCTYPE HTML"), html("<HTML"), html("<HEAD"), html("<SCRIPT"), html("<IFRAME"), html("<H1"),
    html("<DIV"), html("<FONT"), html("<TABLE"), html("<A"), html("<STYLE"), html("<TITLE"), html("<B"),
    html("<BODY"), html("<BR"), html("<P"), html("<!--"),
    masked("<?xml", "\xFF\xFF\xFF\xFF\xFF", "text/xml; charset=utf-8", true),
    exact("%PDF-", "application/pdf"), exact("%!PS-Adobe-", "application/postscript"),
    // Byte order marks.
    masked("\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    masked("\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"),
    masked("\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"),
    // Images.
    exact("\x00\x00\x01\x00"sv, "image/x-icon"), exact("\x00\x00\x02\x00"sv, "image/x-icon"),
    exact("BM", "image/bmp"), exact("GIF87a", "image/gif"), exact("GIF89a", "image/gif"),
    masked("RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
           "image/webp"),
    exact("\x89PNG\x0D\x0A\x1A\x0A", "image/png"), exact("\xFF\xD8\xFF", "image/jpeg"),
    // Audio and video, in the order the algorithm prescribes.
    masked(".snd", "\xFF\xFF\xFF\xFF", "audio/basic"),
    masked("FORM\x00\x00\x00\x00"
           "AIFF"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"),
    masked("ID3", "\xFF\xFF\xFF", "audio/mpeg"),
    masked("OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF", "application/ogg"),
    masked("MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "audio/midi"),
    masked("RIFF\x00\x00\x00\x00"
           "AVI "sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"),
    masked("RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"),
    Signature{Kind::kMP4, {}, {}, false, "video/mp4"}, exact("\x1A\x45\xDF\xA3", "video/webm"),
    // Fonts.
    masked("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
           "application/vnd.ms-fontobject"),
    exact("\x00\x01\x00\x00"sv, "font/ttf"), exact("OTTO", "font/otf"), exact("ttcf", "font/collection"),
    exact("wOFF", "font/woff"), exact("wOF2", "font/woff2"),
    // Archives.
    exact("\x1F\x8B\x08", "application/x-gzip"), exact("PK\x03\x04", "application/zip"),
    exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),      // RAR 1.5 to 4.0
    exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),  // RAR 5 and later
    exact("\x00\x61\x73\x6D"sv, "application/wasm"), Signature{Kind::kText, {}, {}, false, kText},  // last
};

// Ignores letter case and wants one more byte, a space or '>', behind the tag. That byte keeps
// "<abc>" from passing as "<A", and is why the data must be longer than the tag.
bool matchHTML(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    auto b = static_cast<unsigned char>(tag[i]);
    auto d = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). Where the pattern has no letter, as in
    // '<' or '1', the data byte is compared unchanged.
    if (b >= 'A' && b <= 'Z') d &= 0xDF;  // upper-case the data byte
    if (b != d) return false;
  }
  return isTT(static_cast<unsigned char>(data[tag.size()]));
}

// A position with mask 0x00 accepts any data byte, but only if the pattern holds 0x00 there too,
// since the pattern byte itself is not masked. Such positions still count towards the length: the
// mark EF BB BF needs a fourth byte to match here.
bool matchMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (pattern.size() != mask.size() || data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

// The ISO base media file "ftyp" box naming an mp4 brand.
bool matchMP4(std::string_view data) {
  if (data.size() < 12) return false;
  // Big-endian length of the box; 00 00 00 18 gives 24. The casts keep bytes from 0x80 up from
  // being sign-extended where char is signed.
  const uint32_t box_size = (uint32_t{static_cast<unsigned char>(data[0])} << 24) |
                            (uint32_t{static_cast<unsigned char>(data[1])} << 16) |
                            (uint32_t{static_cast<unsigned char>(data[2])} << 8) |
                            uint32_t{static_cast<unsigned char>(data[3])};
  // Keeps each substr in the loop below inside the data. A declared size of 64 over 24 bytes is
  // refused.
  if (data.size() < box_size || box_size % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // A box of 24 bytes has its brands looked up at offsets 8, 16 and 20. A box of 8 bytes or fewer
  // names none and does not match.
  for (std::size_t st = 8; st < box_size; st += 4) {
    if (st == 12) continue;  // the major brand's version number
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) pass, as does everything from 0x20
// up, so UTF-8 is accepted without being validated. Empty data passes too, which makes an empty or
// all-whitespace body plain text.
bool matchText(std::string_view data) {
  for (unsigned char b : data) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return false;
  }
  return true;
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  std::size_t first_non_ws = 0;
  while (first_non_ws < data.size() && isWS(static_cast<unsigned char>(data[first_non_ws]))) ++first_non_ws;
  const std::string_view trimmed = data.substr(first_non_ws);

  for (const Signature& sig : kSignatures) {
    bool matched = false;
    switch (sig.kind) {
      case Kind::kHTML: matched = matchHTML(trimmed, sig.pattern); break;
      case Kind::kExact: matched = data.starts_with(sig.pattern); break;
      case Kind::kMasked: matched = matchMasked(sig.skip_ws ? trimmed : data, sig.pattern, sig.mask); break;
      case Kind::kMP4: matched = matchMP4(data); break;
      case Kind::kText: matched = matchText(trimmed); break;
    }
    if (matched) return sig.type;
  }
  // Reached only when matchText has refused the data as well, for example 01 02 03.
  return kOctetStream;
}

}  // namespace pixtrand::api
