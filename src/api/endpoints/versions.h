// The version endpoints:
//   GET /version          "pixtrand <pretty version>\n" then
//                         "browser <browser version>\n", the browser asked
//                         at every call (500 "failed to get browser version"
//                         when it cannot answer);
//   GET /render/version   {"version": "5.0.0"}, the render protocol this
//                         service speaks, as application/json.
// Both are open (no token). Built once at start-up; thread-safe.
#pragma once

#include <memory>

#include "api/http/handler.h"

namespace pixtrand::service {
class BrowserService;
class VersionService;
}  // namespace pixtrand::service

namespace pixtrand::api {

// The pretty version is computed once, here.
Handler HandleGetVersion(std::shared_ptr<service::VersionService> versions,
                         std::shared_ptr<const service::BrowserService> browser);
Handler HandleGetRenderVersion(std::shared_ptr<service::VersionService> versions);

}  // namespace pixtrand::api
