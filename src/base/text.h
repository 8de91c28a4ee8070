// Small text helpers shared by every package. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pixtrand::base {

// The text in double quotes with backslash escapes, as printed for "%q":
// \a \b \f \n \r \t \v \\ \", other control bytes as \xNN, non-printable
// code points as \uNNNN, invalid UTF-8 bytes as \xNN; printable UTF-8 kept.
std::string Quote(std::string_view text);
// Appends Quote(text) to out.
void AppendQuoted(std::string& out, std::string_view text);
// Whether the text needs quoting as a key or value of a log line.
bool NeedsQuoting(std::string_view text);
std::vector<std::string> Split(std::string_view text, char sep);
std::string_view TrimSpace(std::string_view text);
std::string ToLower(std::string_view text);
// Whether a and b are equal ignoring the letter case of ASCII letters.
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string ToValidUTF8(std::string_view text);

// HTTP syntax (RFC 9110, section 5): whether text is a token (a header
// name: one or more of the letters, digits and !#$%&'*+-.^_`|~), and whether
// it is a field value (visible ASCII, bytes from 0x80, and blanks or tabs
// between them; no control byte, none at either end; empty is one).
bool IsHTTPToken(std::string_view text);
bool IsHTTPFieldValue(std::string_view text);

}  // namespace pixtrand::base
