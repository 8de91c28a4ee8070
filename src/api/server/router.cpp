/*
 * Registers handlers under method and path, and answers each request by running one of them,
 * redirecting, or sending an error reply. Handle checks a pattern completely before storing it, so
 * a failed call leaves the routes as they were. ServeHTTP cleans the request path, turns it into a
 * decoded key and looks that up with match, while redirects are built from the path that is still
 * escaped. When no route is found, allowedMethods decides between 405 and 404.
 */
#include "api/server/router.h"

#include <algorithm>
#include <boost/url/parse_path.hpp>

#include "api/http/error_reply.h"
#include "api/http/status.h"
#include "base/text.h"

namespace pixtrand::api {
namespace {

bool isTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Whether path is already in the form CleanPath gives it.
bool isClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.find("//") != std::string_view::npos) return false;
  if (path.find("/./") != std::string_view::npos || path.find("/../") != std::string_view::npos) return false;
  // The searches above need a slash after the dots, so a path that ends in a dot segment is caught
  // here.
  return !(path.ends_with("/.") || path.ends_with("/.."));
}

// The form of a clean escaped path that is compared with route paths: each
// segment percent-decoded, with '%' and '/' inside a segment escaped again
// so that they cannot pose as separators or escapes.
std::string matchKey(std::string_view path) {
  // "/%61pp" becomes "/app", while "/a%2fb" becomes "/a%2Fb" and stays one segment. A path that
  // does not parse is compared as it stands.
  auto segments = boost::urls::parse_path(path);
  if (!segments) return std::string(path);
  std::string key;
  key.reserve(path.size());
  for (auto seg : *segments) {
    key.push_back('/');
    for (char c : seg.decode()) {
      if (c == '/') {
        key += "%2F";
      } else if (c == '%') {
        key += "%25";
      } else {
        key.push_back(c);
      }
    }
  }
  if (key.empty()) key = "/";
  return key;
}

bool pathMatches(std::string_view route_path, std::string_view key) {
  // Handle stores no empty path, so back() is valid here. "/static/" matches "/static/img/x.png"
  // but not "/static".
  if (route_path.back() == '/') return key.starts_with(route_path);
  return key == route_path;
}

// Both kinds of quotes are escaped too, because Redirect puts the result inside a quoted
// attribute.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Lexical clean of a rooted path: drop empty and "." elements, let ".."
  // remove the element before it, never climb above the root.
  std::string out = "/";
  std::size_t i = 0;
  // Before and after each round out begins and ends with '/', which the ".." step relies on.
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view elem = p.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (out.size() > 1) {
        out.pop_back();  // the slash ending the last element
        // With out "/a/b/", the pop leaves "/a/b" and erasing after the last slash leaves "/a/".
        out.erase(out.rfind('/') + 1);
      }
      continue;
    }
    out.append(elem).push_back('/');
  }
  if (out.size() > 1) out.pop_back();
  // The slash comes back only when the input ended in one: "/a/b/.." gives "/a", but "/a/b/../"
  // gives "/a/".
  if (p.back() == '/' && out != "/") out.push_back('/');
  return out;
}

base::Status Router::Handle(std::string_view pattern, Handler handler) {
  if (!handler) return base::Fail("nil handler for pattern " + base::Quote(pattern));
  Route route;
  route.pattern = std::string(pattern);
  std::string_view path = pattern;
  // Only the first space separates the method, so a second one stays in the path and is refused
  // below.
  if (const auto space = pattern.find(' '); space != std::string_view::npos) {
    const std::string_view method = pattern.substr(0, space);
    if (method.empty() || !std::all_of(method.begin(), method.end(), isTokenChar)) {
      return base::Fail("invalid method in pattern " + base::Quote(pattern));
    }
    route.method = std::string(method);
    path = pattern.substr(space + 1);
  }
  // '%' is refused because route paths are compared with decoded keys.
  if (path.empty() || path.front() != '/' || path.find_first_of(" %?#") != std::string_view::npos ||
      !isClean(path)) {
    return base::Fail("invalid path in pattern " + base::Quote(pattern));
  }
  route.path = std::string(path);
  for (const Route& other : routes_) {
    if (other.method == route.method && other.path == route.path) {
      return base::Fail("pattern " + base::Quote(pattern) + " conflicts with pattern " +
                        base::Quote(other.pattern));
    }
  }
  route.handler = std::move(handler);
  // Growing the vector can move the routes, so a pointer from match holds only until the next
  // registration.
  routes_.push_back(std::move(route));
  return base::Ok();
}

const Router::Route* Router::matchMethod(std::string_view method, std::string_view key) const {
  const Route* best = nullptr;
  for (const Route& route : routes_) {
    if (route.method != method) continue;
    if (route.path == key) return &route;  // an exact match beats any subtree
    // Among subtrees the longest path wins, whatever the order of registration: "/static/" beats
    // "/" for "/static/img/x.png".
    if (route.path.back() == '/' && key.starts_with(route.path) &&
        (best == nullptr || route.path.size() > best->path.size())) {
      best = &route;
    }
  }
  return best;
}

// The method is tried before the path is weighed across methods: for GET "/any", a "GET /" pattern
// wins over a plain "/any". HEAD falls back to GET patterns only when no HEAD pattern matches, and
// patterns without a method come last.
const Router::Route* Router::match(std::string_view method, std::string_view key) const {
  if (const Route* route = matchMethod(method, key)) return route;
  if (method == "HEAD") {
    if (const Route* route = matchMethod("GET", key)) return route;
  }
  return matchMethod("", key);
}

std::string Router::allowedMethods(std::string_view key) const {
  std::vector<std::string_view> methods;
  for (const Route& route : routes_) {
    if (route.method.empty() || !pathMatches(route.path, key)) continue;
    methods.push_back(route.method);
    if (route.method == "GET") methods.push_back("HEAD");
  }
  // unique removes only neighbouring duplicates, so the sort must come first. "GET /only" beside
  // "HEAD /only" then yields "GET, HEAD".
  std::sort(methods.begin(), methods.end());
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  std::string allow;
  for (std::string_view m : methods) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  return allow;
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (const int refusal = r.Refusal(); refusal != 0) {
    Error(w, StatusText(refusal), refusal);
    return;
  }
  if (r.Target() == "*") {
    // "OPTIONS *" asks about the server as a whole; no pattern names it, and
    // the methods it allows are those of the root.
    const std::string allow = allowedMethods("/");
    if (allow.empty()) {
      Error(w, "404 page not found", kStatusNotFound);
      return;
    }
    w.Header().set(boost::beast::http::field::allow, allow);
    Error(w, StatusText(kStatusMethodNotAllowed), kStatusMethodNotAllowed);
    return;
  }
  const std::string_view escaped = r.EncodedPath();
  // path and key may be views into cleaned and key_storage, so both strings are declared out here
  // to outlive the blocks that fill them.
  std::string cleaned;
  std::string_view path = escaped;
  if (!isClean(escaped)) {
    cleaned = CleanPath(escaped);
    path = cleaned;
  }
  std::string key_storage;
  std::string_view key = path;
  if (path.find('%') != std::string_view::npos) {
    key_storage = matchKey(path);
    key = key_storage;
  }
  const std::string_view method = r.Method();
  const Route* route = match(method, key);

  auto withQuery = [&r](std::string location) {
    if (!r.RawQuery().empty()) location.append("?").append(r.RawQuery());
    return location;
  };

  // "/tree" when only the subtree "/tree/" is registered.
  if ((route == nullptr || route->path != key) && !key.ends_with('/')) {
    // This also runs when a shorter subtree such as "/" matched, so the closer "/tree/" still gets
    // its redirect. Comparing the paths afterwards rules out a match that came only from that
    // shorter subtree.
    const std::string slashed = std::string(key) + "/";
    const Route* subtree = match(method, slashed);
    if (subtree != nullptr && subtree->path == slashed) {
      // path is already cleaned, so "//tree" reaches "/tree/" in one redirect.
      Redirect(w, r, withQuery(std::string(path) + "/"), kStatusMovedPermanently);
      return;
    }
  }
  // An unclean path is redirected even when no route matches; the 404 or 405 then answers the
  // follow-up request.
  if (path != escaped) {
    if (route != nullptr) r.SetPattern(route->pattern);
    Redirect(w, r, withQuery(std::string(path)), kStatusMovedPermanently);
    return;
  }
  if (route == nullptr) {
    const std::string allow = allowedMethods(key);
    if (!allow.empty()) {
      w.Header().set(boost::beast::http::field::allow, allow);
      Error(w, StatusText(kStatusMethodNotAllowed), kStatusMethodNotAllowed);
    } else {
      Error(w, "404 page not found", kStatusNotFound);
    }
    return;
  }
  r.SetPattern(route->pattern);
  route->handler(w, r);
}

Handler RouterHandler(std::shared_ptr<const Router> router) {
  return [router = std::move(router)](ResponseWriter& w, Request& r) { router->ServeHTTP(w, r); };
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status) {
  api::Header& h = w.Header();
  // Read before the default type is set below: a type chosen by the caller suppresses both the
  // default and the HTML body.
  const bool had_type = h.count(boost::beast::http::field::content_type) != 0;
  h.set(boost::beast::http::field::location, url);
  const std::string_view method = r.Method();
  if (!had_type && (method == "GET" || method == "HEAD")) {
    h.set(boost::beast::http::field::content_type, "text/html; charset=utf-8");
  }
  // The fields must be set before this call, since later header changes no longer count.
  w.WriteHeader(status);
  if (!had_type && method == "GET") {
    std::string body = "<a href=\"" + htmlEscape(url) + "\">";
    body.append(StatusText(status)).append("</a>.\n\n");
    (void)w.Write(body);
  }
}

}  // namespace pixtrand::api
