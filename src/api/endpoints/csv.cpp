#include "api/endpoints/csv.h"

#include <chrono>
#include <cstdio>

#include "api/endpoints/query_values.h"
#include "api/http/error_reply.h"
#include "api/http/status.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/text.h"
#include "metrics/catalogue.h"
#include "service/browser_service.h"
#include "service/rendering_option.h"
#include "traces/tracer_lookup.h"

namespace pixtrand::api {
namespace {

// The last element of a slash-separated path: trailing slashes ignored; "."
// for an empty path and "/" for one of slashes only.
std::string_view baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The separators of RFC 2045's tspecials.
bool isSeparator(unsigned char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c > '~' || isSeparator(c)) return false;
  }
  return true;
}

}  // namespace

std::string AttachmentName(std::string_view file_path, std::string_view downloaded) {
  if (file_path.starts_with('/')) file_path.remove_prefix(1);
  std::string name(baseName(file_path));
  if (name.empty() || name == "." || name == "/") name = baseName(downloaded);
  if (name.empty() || name == "." || name == "/") name = "data.csv";
  if (!base::ToLower(name).ends_with(".csv")) name += ".csv";
  return name;
}

std::string ContentDisposition(std::string_view name) {
  bool printable = true;
  for (unsigned char c : name) {
    if ((c < ' ' && c != '\t') || c > '~') printable = false;
  }
  std::string out = "attachment; ";
  if (printable) {
    out += "filename=";
    if (isToken(name)) {
      out += name;
      return out;
    }
    out += '"';
    for (char c : name) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
    return out;
  }
  out += "filename*=utf-8''";
  for (unsigned char c : name) {
    if (c <= ' ' || c > '~' || c == '*' || c == '\'' || c == '%' || isSeparator(c)) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Handler HandleGetRenderCSV(std::shared_ptr<const service::BrowserService> browser) {
  return [browser = std::move(browser)](ResponseWriter& w, Request& r) {
    auto [ctx, span] = traces::TracerFromContext(r.Context(), traces::kAPITracerName)
                           ->Start(r.Context(), "HandleGetRenderCSV");
    base::Context scope = ctx;

    const std::string url = r.QueryValue("url");
    if (url.empty()) {
      span->SetStatus(traces::StatusCode::kError, "url query param empty");
      Error(w, "missing 'url' query parameter", kStatusBadRequest);
      return;
    }
    span->SetAttribute({"url", url});

    const std::string encoding = r.QueryValue("encoding");
    if (!encoding.empty() && base::ToLower(encoding) != "csv") {
      span->SetStatus(traces::StatusCode::kError, "invalid encoding query param");
      span->SetAttribute({"encoding", encoding});
      Error(w, "invalid 'encoding' query parameter: must be 'csv' or empty/missing", kStatusBadRequest);
      return;
    }

    std::optional<base::CancelScope> limited;
    const std::string timeout = r.QueryValue("timeout");
    if (!timeout.empty()) {
      auto d = ParseTimeout(timeout);
      if (!d) {
        span->SetStatus(traces::StatusCode::kError, "invalid timeout query param");
        span->RecordError(d.error(), {{"timeout", timeout}});
        Error(w, "invalid 'timeout' query parameter: " + d.error().Message(), kStatusBadRequest);
        return;
      }
      // Applied whatever its sign: zero or less has already ended.
      limited = base::WithTimeout(scope, *d);
      scope = limited->ctx;
      span->SetAttribute({"timeout", base::FormatDuration(*d)});
    }
    struct endLimit {
      std::optional<base::CancelScope>& s;
      ~endLimit() {
        if (s) s->cancel();
      }
    } releaseLimit{limited};

    const std::string key = r.QueryValue("renderKey");
    const std::string domain = r.QueryValue("domain");
    const auto lang = r.Header().find(boost::beast::http::field::accept_language);
    const std::string language = lang == r.Header().end() ? "" : std::string(lang->value());
    span->SetAttributes({{"acceptLanguage", language}, {"renderKeyDomain", domain}});

    const auto start = base::Clock::now();
    auto file = browser->RenderCSV(scope, url, key, domain, language);
    const double seconds = std::chrono::duration<double>(base::Clock::now() - start).count();
    if (!file) {
      metrics::Program().http_render_csv_request_duration.WithLabelValues({"error"}).Observe(seconds);
      span->SetStatus(traces::StatusCode::kError, "csv rendering failed");
      span->RecordError(file.error());
      // Only the request's own time limit or cancellation is a time-out;
      // a time limit inside the driver (dialling the browser) is not.
      const bool ended = scope.Done() && (base::Is(file.error(), base::DeadlineExceeded) ||
                                          base::Is(file.error(), base::Canceled));
      if (ended) {
        Error(w, "request timed out", kStatusRequestTimeout);
      } else if (base::Is(file.error(), service::ErrInvalidBrowserOption)) {
        Error(w, "invalid request: " + file.error().Message(), kStatusBadRequest);
      } else {
        Error(w, "CSV rendering failed", kStatusInternalServerError);
        base::log::Default().Error(scope, "failed to render CSV", {{"err", file.error()}});
      }
      return;
    }
    metrics::Program().http_render_csv_request_duration.WithLabelValues({"success"}).Observe(seconds);
    span->SetStatus(traces::StatusCode::kOk, "csv rendered successfully");
    const std::string name = AttachmentName(r.QueryValue("filePath"), file->name);
    w.Header().set(boost::beast::http::field::content_type, "text/csv");
    w.Header().set(boost::beast::http::field::content_disposition, ContentDisposition(name));
    w.WriteHeader(kStatusOK);
    (void)w.Write(file->data);
  };
}

}  // namespace pixtrand::api
