/*
 * Builds two handlers that own what they need through their captures, so callers may drop their
 * pointers afterwards. Each request opens a span under its own context, and a browser that gives
 * no version ends it with a logged error and a 500.
 */
#include "api/endpoints/versions.h"

#include "api/http/error_reply.h"
#include "api/http/status.h"
#include "base/log.h"
#include "service/browser_service.h"
#include "service/version.h"
#include "traces/tracer_lookup.h"

namespace pixtrand::api {

Handler HandleGetVersion(std::shared_ptr<service::VersionService> versions,
                         std::shared_ptr<const service::BrowserService> browser) {
  // The lambda keeps only this string, so versions is not needed once the handler exists.
  std::string pretty = versions->GetPrettyVersion();
  return [pretty = std::move(pretty), browser = std::move(browser)](ResponseWriter& w, Request& r) {
    auto [ctx, span] = traces::TracerFromContext(r.Context(), traces::kAPITracerName)
                           ->Start(r.Context(), "HandleGetVersion");
    // Passing the span's ctx rather than r.Context() ties the browser call to this span.
    auto version = browser->GetVersion(ctx);
    if (!version) {
      base::log::Default().Error(ctx, "failed to get browser version", {{"error", version.error()}});
      Error(w, "failed to get browser version", kStatusInternalServerError);
      return;
    }
    w.WriteHeader(kStatusOK);
    (void)w.Write("pixtrand " + pretty + "\nbrowser " + *version + "\n");
  };
}

Handler HandleGetRenderVersion(std::shared_ptr<service::VersionService> versions) {
  return [versions = std::move(versions)](ResponseWriter& w, Request& r) {
    auto [ctx, span] = traces::TracerFromContext(r.Context(), traces::kAPITracerName)
                           ->Start(r.Context(), "HandleGetRenderVersion");
    w.Header().set(boost::beast::http::field::content_type, "application/json");
    // The JSON is joined without escaping, which relies on a version free of quotes and
    // backslashes.
    w.WriteHeader(kStatusOK);
    (void)w.Write(R"({"version": ")" + versions->GetRenderVersion() + R"("})");
  };
}

}  // namespace pixtrand::api
