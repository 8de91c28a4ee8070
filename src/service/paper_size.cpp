/*
 * A linear search over one constant table serves both to check a name and to turn it into inches.
 * Text and JSON input is lower-cased before the search, while FormatInches searches for the stored
 * name as it is, so "A4" given straight to the constructor is not found there.
 */
#include "service/paper_size.h"

#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/text.h"

namespace pixtrand::service {
namespace {

struct Paper {
  std::string_view name;
  Inches size;
};

// Names must be lower case here, because UnmarshalText lower-cases its input before the exact
// comparison. Ledger is the one entry wider than it is tall.
constexpr std::array<Paper, 11> kPapers = {{
    {"a0", {33.1102, 46.8}},
    {"a1", {23.39, 33.1102}},
    {"a2", {16.5354, 23.39}},
    {"a3", {11.7, 16.5354}},
    {"a4", {8.2677, 11.7}},
    {"a5", {5.8268, 8.2677}},
    {"a6", {4.1339, 5.8268}},
    {"legal", {8.5, 14}},
    {"ledger", {17, 11}},
    {"letter", {8.5, 11}},
    {"tabloid", {11, 17}},
}};

const Paper* find(std::string_view name) {
  for (const Paper& p : kPapers) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace

base::Status PaperSize::UnmarshalText(std::string_view text) {
  std::string lower = base::ToLower(text);
  if (find(lower) == nullptr) return base::Fail("invalid paper size name: " + base::Quote(lower));
  // Reached only for a known name, so a failed call leaves the previous name in place.
  name_ = std::move(lower);
  return base::Ok();
}

base::Status PaperSize::UnmarshalJSON(std::string_view json) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(json, ec);
  if (ec)
    return base::Fail(base::Error::Wrap("failed to unmarshal paper size", base::Error::New(ec.message())));
  if (!v.is_string()) {
    return base::Fail(base::Error::Wrap("failed to unmarshal paper size",
                                        base::Error::New("paper size must be a JSON string")));
  }
  return UnmarshalText(v.get_string());
}

base::Result<Inches> PaperSize::FormatInches() const {
  if (const Paper* p = find(name_)) return p->size;
  return base::Fail("unknown paper size: " + base::Quote(name_));
}

}  // namespace pixtrand::service
