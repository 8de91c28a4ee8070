/*
 * Splits a path's text into parts, resolves them as a stack and joins them again. JoinPath and
 * DirPath leave normalization to CleanPath, and RelPath compares two cleaned paths part by part.
 */
#include "sandbox/path.h"

#include <vector>

namespace pixtrand::sandbox {

namespace {

// The returned views point into the argument's text, which must outlive them; empty parts are
// dropped, so "//a//b/" gives a and b.
std::vector<std::string_view> parts(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  size_t leading_dotdots = 0;  // ".." parts that a relative path keeps
  for (std::string_view p : parts(path)) {
    if (p == ".") continue;
    if (p == "..") {
      // "a/../.." first pops a, then keeps the second ".." as nothing is left to remove; further
      // ".." parts must not pop it, which leading_dotdots prevents. A rooted path drops the
      // surplus.
      if (kept.size() > leading_dotdots) {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(p);
        ++leading_dotdots;
      }
      continue;
    }
    kept.push_back(p);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string DirPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

base::Result<std::string> RelPath(std::string_view base, std::string_view target) {
  const std::string b = CleanPath(base);
  const std::string t = CleanPath(target);
  if ((b.front() == '/') != (t.front() == '/')) {
    return base::Fail("Rel: can't make " + t + " relative to " + b);
  }
  if (b == t) return std::string(".");
  // "." means no parts at all; left as a part of base it would produce a false "..".
  std::vector<std::string_view> bp = b == "." ? std::vector<std::string_view>{} : parts(b);
  std::vector<std::string_view> tp = t == "." ? std::vector<std::string_view>{} : parts(t);
  size_t common = 0;
  while (common < bp.size() && common < tp.size() && bp[common] == tp[common]) ++common;
  // A ".." left in base stands for a directory whose name is unknown, so no text can lead back
  // into it.
  for (size_t i = common; i < bp.size(); ++i) {
    if (bp[i] == "..") return base::Fail("Rel: can't make " + t + " relative to " + b);
  }
  std::string out;
  // From "/a/b" to "/a/c/d" one part is common: one ".." for b, then c/d.
  for (size_t i = common; i < bp.size(); ++i) {
    if (!out.empty()) out += '/';
    out += "..";
  }
  for (size_t i = common; i < tp.size(); ++i) {
    if (!out.empty()) out += '/';
    out += tp[i];
  }
  return out;
}

}  // namespace pixtrand::sandbox
