/*
 * Serves CSV captures over HTTP as file downloads. The handler parses the request into render
 * options, has the browser service produce the CSV under a context carrying the request's time
 * limit, and records the outcome in a duration metric and a trace span. A successful capture then
 * gets its download name from the requested path or the downloaded file, and that name is encoded
 * for the Content-Disposition header in the simplest form its bytes allow.
 */
#include "api/endpoints/csv.h"

#include <chrono>
#include <cstdio>

#include "api/endpoints/render_error.h"
#include "api/endpoints/render_request.h"
#include "api/endpoints/time_limit.h"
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

// An empty string is no token, so an empty name ends up quoted rather than leaving a bare
// "filename=".
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c > '~' || isSeparator(c)) return false;
  }
  return true;
}

}  // namespace

// Tries the requested path, then the downloaded file's name, then a fixed default.
// "/reports/sales/" gives "sales.csv"; "/" leaves nothing usable, so the downloaded name is taken.
std::string AttachmentName(std::string_view file_path, std::string_view downloaded) {
  if (file_path.starts_with('/')) file_path.remove_prefix(1);
  std::string name(baseName(file_path));
  if (name.empty() || name == "." || name == "/") name = baseName(downloaded);
  if (name.empty() || name == "." || name == "/") name = "data.csv";
  // Compared in lower case, so "A.CSV" is kept as it is and does not become "A.CSV.csv".
  if (!base::ToLower(name).ends_with(".csv")) name += ".csv";
  return name;
}

std::string ContentDisposition(std::string_view name) {
  bool printable = true;
  for (unsigned char c : name) {
    // The unsigned type matters: bytes of multi-byte UTF-8 characters must compare above '~', not
    // as negative values.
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
      // Without the backslash a quote inside the name would end the quoted string early.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
    return out;
  }
  out += "filename*=utf-8''";
  for (unsigned char c : name) {
    // Works byte by byte: "é 1.csv" in UTF-8 becomes "%C3%A9%201.csv".
    if (c <= ' ' || c > '~' || c == '*' || c == '\'' || c == '%' || isSeparator(c)) {
      // Room for '%', two hex digits and the terminating null.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

// One capture of GET /render/csv.
void exportCSV(metrics::ProgramMetrics& metrics, const service::BrowserService& browser, ResponseWriter& w,
               Request& r) {
  auto [ctx, span] = traces::TracerFromContext(r.Context(), traces::kAPITracerName)
                         ->Start(r.Context(), "HandleGetRenderCSV");
  auto req = ReadRenderRequest(r, RenderRoute::kCSV, *span);
  // Returns before the clock starts, so rejected requests do not enter the duration metric.
  if (!req) return Error(w, req.error().Message(), kStatusBadRequest);
  // Applied whatever its sign: zero or less has already ended.
  const TimeLimit limit(ctx, req->timeout, NonPositiveLimit::kEnded);
  if (req->timeout) span->SetAttribute({"timeout", base::FormatDuration(*req->timeout)});
  const base::Context& scope = limit.Context();

  const auto start = base::Clock::now();
  auto file =
      browser.RenderCSV(scope, req->url, req->render_key, req->domain, req->accept_language, r.Reservation());
  const double seconds = std::chrono::duration<double>(base::Clock::now() - start).count();
  if (!file) {
    metrics.http_render_csv_request_duration.WithLabelValues({"error"}).Observe(seconds);
    span->SetStatus(traces::StatusCode::kError, "csv rendering failed");
    span->RecordError(file.error());
    return ReplyRenderError(w, file.error(), scope, RenderRoute::kCSV);
  }
  metrics.http_render_csv_request_duration.WithLabelValues({"success"}).Observe(seconds);
  span->SetStatus(traces::StatusCode::kOk, "csv rendered successfully");
  const std::string name = AttachmentName(req->file_path, file->name);
  // Headers must be set before WriteHeader sends the status.
  w.Header().set(boost::beast::http::field::content_type, "text/csv");
  w.Header().set(boost::beast::http::field::content_disposition, ContentDisposition(name));
  w.WriteHeader(kStatusOK);
  (void)w.Write(file->data);
}

}  // namespace

Handler HandleGetRenderCSV(RenderDeps deps) {
  return [deps = std::move(deps)](ResponseWriter& w, Request& r) {
    exportCSV(*deps.metrics, *deps.browser, w, r);
  };
}

}  // namespace pixtrand::api
