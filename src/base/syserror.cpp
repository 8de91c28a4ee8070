/*
 * Keeps a process-wide table from errno numbers to Error values, guarded by a mutex and filled as
 * numbers are first asked for.
 */
#include "base/syserror.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace pixtrand::base {

Error SysError(int e) {
  static std::mutex mu;
  static std::map<int, Error> errors;
  std::lock_guard lock(mu);
  auto it = errors.find(e);
  if (it != errors.end()) return it->second;
  char buf[256];
  // The GNU strerror_r returns the text and may leave buf unused, so the result is taken from the
  // return value.
  std::string text = strerror_r(e, buf, sizeof buf);
  // Changes the first letter alone; capitals further on stay.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return errors.emplace(e, Error::New(std::move(text))).first->second;
}

Error LastSysError() { return SysError(errno); }

}  // namespace pixtrand::base
