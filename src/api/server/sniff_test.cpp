/*
 * Checks DetectContentType against a table of short inputs and then at the edge of the sniffed
 * prefix. The table pairs inputs that match a signature with near misses, such as a PNG signature
 * one byte short, which must fall through to plain text or binary. The expected types are spelled
 * out here again, so a changed constant in the implementation shows up as a failure.
 */
#include "api/server/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace pixtrand::api {
namespace {

using namespace std::string_literals;

struct SniffCase {
  const char* name;
  // Owns its bytes and length, so inputs with embedded NULs survive when written with the s
  // suffix; without it the literal would end at the first NUL.
  std::string data;
  std::string_view want;
};

constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

TEST(DetectContentType, Table) {
  // Some literals are split in two because a hex escape takes in every hex digit that follows:
  // "\x18" directly before "ftyp" would swallow the 'f', and "\x00" before "asm" the 'a'.
  const SniffCase cases[] = {
      // The service's own short replies.
      {"empty", "", kText},
      {"healthz", "OK", kText},
      {"greeting", "pixtrand (C++)", kText},
      {"version lines", "pixtrand abc+dirty\nbrowser Chromium 120\n", kText},
      {"busy message", "Too many requests, try again later.\n", kText},
      {"utf-8 text", "This is not HTML. It has \xe2\x98\x83 though.", kText},
      {"binary", "\x01\x02\x03"s, kBinary},
      {"control byte late", "abc\x1a"s, kBinary},
      {"escape is not binary", "\x1b[1mbold\x1b[0m", kText},
      {"tab, form feed and escape-free text",
       "a\tb\x0c"
       "c\r\n",
       kText},
      // HTML: case-insensitive tag, leading whitespace, terminating byte.
      {"html document", "<HtMl><bOdY>blah blah blah</body></html>", kHTML},
      {"html uppercase", "<HTML></HTML>", kHTML},
      {"doctype after blanks", "   <!DOCTYPE HTML>...", kHTML},
      {"html after crlf", "\r\n<html>...", kHTML},
      {"comment", "<!-- a comment -->", kHTML},
      {"anchor with attribute", "<a href=\"/\">", kHTML},
      {"p tag", "<p>", kHTML},
      {"tag not terminated", "<abc>", kText},
      {"tag prefix only", "<htm", kText},
      {"xml", "\n<?xml!", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7\n%\xe2\xe3\xcf\xd3", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xfe\xff\x00\x41"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xff\xfe\x41\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xef\xbb\xbfhi", kText},
      // Images.
      {"png", "\x89PNG\x0D\x0A\x1A\x0A\x00\x00\x00\x0dIHDR"s, "image/png"},
      {"png signature cut", "\x89PNG\x0D\x0A\x1A"s, kBinary},
      {"jpeg", "\xff\xd8\xff\xe0\x00\x10JFIF"s, "image/jpeg"},
      {"gif87a", "GIF87a", "image/gif"},
      {"gif89a", "GIF89a...", "image/gif"},
      {"webp", "RIFF\x00\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"bmp", "BM...", "image/bmp"},
      {"icon", "\x00\x00\x01\x00"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00"s, "image/x-icon"},
      // Audio and video.
      {"mp4",
       "\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom<\x06t\xbfmdat"s,
       "video/mp4"},
      {"mp4 box too long",
       "\x00\x00\x00\x40"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       kBinary},
      {"webm", "\x1a\x45\xdf\xa3\x01\x00\x00\x00"s, "video/webm"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"wave", "RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"avi",
       "RIFF\x24\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"aiff",
       "FORM\x00\x00\x00\x00"
       "AIFFCOMM"s,
       "audio/aiff"},
      {"mp3 with id3", "ID3\x03\x00"s, "audio/mpeg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      // Fonts and archives.
      {"woff2", "wOF2....", "font/woff2"},
      {"ttf", "\x00\x01\x00\x00"s, "font/ttf"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"gzip", "\x1f\x8b\x08\x00"s, "application/x-gzip"},
      {"rar 5", "Rar!\x1a\x07\x01\x00"s, "application/x-rar-compressed"},
      {"wasm",
       "\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's name
  // tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.name;
}

TEST(DetectContentType, LooksAtTheFirst512BytesOnly) {
  std::string text(kSniffLen, 'a');
  // The control bytes sit at offsets 512 and 513, just past the limit, so they must not count.
  EXPECT_EQ(DetectContentType(text + "\x01\x02"), kText);
  // With one 'a' fewer the control byte lands at offset 511, the last one considered, and turns
  // the result to binary.
  EXPECT_EQ(DetectContentType(text.substr(1) + "\x01"), kBinary);
}

}  // namespace
}  // namespace pixtrand::api
