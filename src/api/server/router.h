// Router: the method-and-path request router ("mux").
//
// Patterns are "METHOD /path" or "/path" (any method), as written in the
// route table. Rules:
// - A "GET" pattern also answers HEAD (the server then sends no body).
// - A path ending in "/" matches every path below it that no other pattern
//   matches ("GET /" matches every path); any other path matches exactly.
//   Paths are compared segment by segment after percent-decoding.
// - A path that is not canonical ("." or ".." segments, doubled slashes) is
//   redirected with 301 to its canonical form, keeping the query string.
// - A path without a trailing slash whose slash form is a registered subtree
//   is redirected there with 301.
// - When patterns match the path only under other methods: 405 with header
//   Allow naming those methods (a GET pattern adds HEAD) and the plain-text
//   error reply "Method Not Allowed"; when nothing matches: 404.
// - The pattern that matched, as registered, is stored on the request
//   (Request::Pattern) before its handler runs.
// - A request the server refused (Request::Refusal) is answered with the
//   plain-text error reply of that status, without routing.
// - "OPTIONS *" is matched by no pattern: 405 with the methods the root
//   allows (404 when the root allows none).
//
// Routes are registered at start-up; serving only reads them, so a built
// router may be used from any number of threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/handler.h"
#include "base/error.h"

namespace pixtrand::api {

class Router {
 public:
  // Registers handler for pattern. Fails for a malformed pattern or one that
  // is already registered.
  base::Status Handle(std::string_view pattern, Handler handler);

  // Routes one request.
  void ServeHTTP(ResponseWriter& w, Request& r) const;

 private:
  struct Route {
    std::string pattern;  // as registered
    std::string method;   // "" = any method
    std::string path;     // escaped; ends in '/' for a subtree
    Handler handler;
  };
  // The route for method and the canonical escaped path, or null.
  const Route* match(std::string_view method, std::string_view path) const;
  const Route* matchMethod(std::string_view method, std::string_view path) const;
  // The methods, joined by ", ", under which some pattern matches path.
  std::string allowedMethods(std::string_view path) const;

  std::vector<Route> routes_;
};

// A Handler that routes through router (kept alive by the handler).
Handler RouterHandler(std::shared_ptr<const Router> router);

// Replies with a redirect to url (already escaped), as a browser-friendly
// reply: Location, and for GET a short HTML body naming the new place.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);

// The canonical form of an escaped path: "/" prefixed, "." and ".."
// segments resolved, doubled slashes collapsed, a trailing slash kept.
std::string CleanPath(std::string_view path);

}  // namespace pixtrand::api
