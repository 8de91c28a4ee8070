/*
 * Expands a Go-style format in one left-to-right pass, taking one argument per verb and reporting
 * missing or extra arguments inside the text instead of failing.
 */
#include "cdp/logf.h"

#include "base/text.h"

namespace pixtrand::cdp {
namespace {

std::string argText(const LogArg& arg) {
  if (const auto* s = std::get_if<std::string_view>(&arg.value())) return std::string(*s);
  return std::to_string(std::get<int64_t>(arg.value()));
}

}  // namespace

std::string Sprintf(std::string_view format, LogArgs args) {
  std::string out;
  out.reserve(format.size() + 16);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    // A % at the very end has no verb, so it is copied as text.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    size_t j = i + 1;
    if (format[j] == '%') {
      out += '%';
      i = j;
      continue;
    }
    // Only # is skipped as a flag. Widths are not parsed: %5d takes 5 as the verb and leaves d as
    // text.
    if (format[j] == '#' && j + 1 < format.size()) ++j;
    const char verb = format[j];
    i = j;
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const LogArg& arg = args[next++];
    if (verb == 'q') {
      out += base::Quote(argText(arg));
    } else {
      out += argText(arg);
    }
  }
  // Sprintf("%d", {1, 2}) gives "1%!(EXTRA 2)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += argText(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace pixtrand::cdp
