// PaperSize: a paper name of the PDF printer ("a0" to "a6", "legal",
// "ledger", "letter", "tabloid"), always stored in lower case, with its
// width and height in inches. Its text and JSON forms accept the names in
// any letter case; FormatInches knows only the stored, lower-case names.
// A value type; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pixtrand::service {

struct Inches {
  double width = 0;
  double height = 0;
};

class PaperSize {
 public:
  PaperSize() = default;
  // The name as given, unchecked (for WithPaperSize, which checks it).
  explicit PaperSize(std::string name) : name_(std::move(name)) {}

  const std::string& Name() const { return name_; }

  // Lower-cases text and keeps it when it is one of the names; otherwise
  // fails with "invalid paper size name: %q" (the lower-cased text).
  base::Status UnmarshalText(std::string_view text);
  // A JSON string, then as UnmarshalText; a value that is no JSON string
  // fails with "failed to unmarshal paper size: %w".
  base::Status UnmarshalJSON(std::string_view json);
  // The width and height of the stored name; an unknown name fails with
  // "unknown paper size: %q".
  base::Result<Inches> FormatInches() const;

  friend bool operator==(const PaperSize&, const PaperSize&) = default;

 private:
  std::string name_;
};

}  // namespace pixtrand::service
