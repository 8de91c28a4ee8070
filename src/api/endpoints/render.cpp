#include "api/endpoints/render.h"

#include <boost/url/parse.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "api/endpoints/query_values.h"
#include "api/http/error_reply.h"
#include "api/http/request_scope.h"
#include "api/http/status.h"
#include "base/defer.h"
#include "base/log.h"
#include "base/text.h"
#include "config/time_zone.h"
#include "metrics/catalogue.h"
#include "service/browser_service.h"
#include "service/paper_size.h"
#include "service/pdf_printer.h"
#include "service/png_printer.h"
#include "service/readiness.h"
#include "service/rendering_option.h"
#include "traces/tracer_lookup.h"

namespace pixtrand::api {
namespace {

// Marks the span failed and answers 400 with the message.
void badRequest(ResponseWriter& w, traces::Span& span, std::string_view status, std::string_view message) {
  span.SetStatus(traces::StatusCode::kError, std::string(status));
  Error(w, message, kStatusBadRequest);
}

// The same, recording the parser's error with the raw value as an attribute.
void badParameter(ResponseWriter& w, traces::Span& span, std::string_view status, std::string_view name,
                  std::string_view attr, std::string_view raw, const base::Error& err) {
  span.RecordError(err, {{std::string(attr), raw}});
  badRequest(w, span, status, "invalid '" + std::string(name) + "' query parameter: " + err.Message());
}

// A pdf.* parameter: the request's own value, else the page URL's.
std::string pdfParameter(const Request& r, const boost::urls::url_view& page, std::string_view name) {
  std::string v = r.QueryValue(name);
  if (!v.empty()) return v;
  for (const auto& param : page.params()) {
    if (param.key == name) return param.value;
  }
  return {};
}

// The request's scope limited to timeout; a deadline the clock cannot
// express is no limit.
base::CancelScope limited(const base::Context& ctx, base::Duration timeout) {
  const base::TimePoint now = base::Clock::now();
  if (timeout >= base::TimePoint::max() - now) return base::WithCancel(ctx);
  return base::WithDeadline(ctx, now + timeout);
}

void observe(std::string_view result, base::TimePoint start) {
  const std::chrono::duration<double> elapsed = base::Clock::now() - start;
  metrics::Program().http_render_browser_request_duration.WithLabelValues({result}).Observe(elapsed.count());
}

// Whether a render failure is answered 408: the request's own scope ended,
// or the page never became ready. A time limit inside the driver also ends
// in a deadline error, but then the request's scope is still running.
bool timedOut(const base::Error& err, const base::Context& ctx) {
  if (base::Is(err, service::ErrReadinessTimeout)) return true;
  return ctx.Done() && (base::Is(err, base::DeadlineExceeded) || base::Is(err, base::Canceled));
}

void render(const service::BrowserService& browser, ResponseWriter& w, Request& r) {
  auto started =
      traces::TracerFromContext(r.Context(), traces::kAPITracerName)->Start(r.Context(), "HandleGetRender");
  traces::Span& span = *started.span;
  RequestScope scope(r, started.ctx);

  const std::string raw_url = r.QueryValue("url");
  if (raw_url.empty()) return badRequest(w, span, "url query param empty", "missing 'url' query parameter");
  const auto page = boost::urls::parse_uri_reference(raw_url);
  if (!page) {
    const auto err = base::Error::New("parse " + base::Quote(raw_url) + ": " + page.error().message());
    return badParameter(w, span, "url query param was unparseable", "url", "url", raw_url, err);
  }
  span.SetAttribute({"url", std::string_view(page->buffer())});

  int64_t size[2] = {-1, -1};
  const std::string_view dims[2] = {"width", "height"};
  for (int i = 0; i < 2; ++i) {
    const std::string raw = r.QueryValue(dims[i]);
    if (raw.empty()) continue;
    const auto v = ParseInteger(raw);
    if (!v) {
      return badParameter(w, span, "invalid " + std::string(dims[i]) + " query param", dims[i], dims[i], raw,
                          v.error());
    }
    size[i] = *v;
    span.SetAttribute({std::string(dims[i]), *v});
  }
  const int64_t width = size[0], height = size[1];
  std::vector<service::RenderingOption> options{service::WithViewport(width, height)};

  base::CancelScope limit{.ctx = r.Context(), .cancel = [] {}};
  if (const std::string raw = r.QueryValue("timeout"); !raw.empty()) {
    const auto timeout = ParseTimeout(raw);
    if (!timeout) {
      return badParameter(w, span,
                          IsWholeSeconds(raw) ? "invalid timeout query param (Atoi)"
                                              : "invalid timeout query param (ParseDuration)",
                          "timeout", "timeout", raw, timeout.error());
    }
    if (timeout->count() > 0) {
      span.SetAttribute({"timeout", base::FormatDuration(*timeout)});
      limit = limited(r.Context(), *timeout);
    }
  }
  const base::Defer release([&limit] { limit.cancel(); });
  const base::Context ctx = limit.ctx;

  if (const std::string raw = r.QueryValue("deviceScaleFactor"); !raw.empty()) {
    const auto factor = ParseFloat(raw);
    if (!factor) {
      return badParameter(w, span, "invalid deviceScaleFactor query param", "deviceScaleFactor",
                          "scaleFactor", raw, factor.error());
    }
    options.push_back(service::WithPageScaleFactor(*factor));
    span.SetAttribute({"deviceScaleFactor", *factor});
  }

  if (const std::string raw = r.QueryValue("timeZone"); !raw.empty()) {
    auto zone = config::LoadTimeZone(raw);
    if (!zone) {
      return badParameter(w, span, "invalid timeZone query param", "timeZone", "timeZone", raw, zone.error());
    }
    options.push_back(service::WithTimeZone(*zone));
    span.SetAttribute({"timeZone", (*zone)->Name()});
  }

  if (const std::string raw = r.QueryValue("landscape"); !raw.empty()) {
    options.push_back(service::WithLandscape(raw == "true"));
    span.SetAttribute({"landscape", raw == "true"});
  }

  const std::string key = r.QueryValue("renderKey"), domain = r.QueryValue("domain");
  if (!key.empty() && !domain.empty()) {
    options.push_back(service::WithCookie("renderKey", key, domain));
    span.AddEvent("added renderKey cookie", {{"domain", domain}});
  }

  std::shared_ptr<const service::Printer> printer;
  const std::string raw_encoding = r.QueryValue("encoding");
  const std::string encoding = base::ToLower(raw_encoding);
  if (encoding == "png") {
    std::vector<service::PNGPrinterOption> png_opts;
    if (height == -1) {
      options.push_back(service::WithViewport(width, 1080));
      span.SetAttribute({"fullHeight", true});
      png_opts.push_back(service::WithFullHeight(true));
    }
    auto png = service::NewPNGPrinter(png_opts);
    if (!png) {
      span.RecordError(png.error());
      return badRequest(w, span, "invalid png printer option", "invalid request: " + png.error().Message());
    }
    printer = *png;
    span.SetAttribute({"encoding", "png"});
  } else if (encoding.empty() || encoding == "pdf") {
    std::vector<service::PDFPrinterOption> pdf_opts;
    if (const std::string raw = pdfParameter(r, *page, "pdf.format"); !raw.empty()) {
      service::PaperSize paper;
      if (auto st = paper.UnmarshalText(raw); !st) {
        return badParameter(w, span, "invalid pdf.format query param", "pdf.format", "pdf.format", raw,
                            st.error());
      }
      pdf_opts.push_back(service::WithPaperSize(paper));
      span.SetAttribute({"pdf.format", raw});
    }
    if (const std::string raw = pdfParameter(r, *page, "pdf.printBackground"); !raw.empty()) {
      pdf_opts.push_back(service::WithPrintingBackground(raw == "true"));
      span.SetAttribute({"pdf.printBackground", raw == "true"});
    }
    if (const std::string raw = pdfParameter(r, *page, "pdf.pageRanges"); !raw.empty()) {
      pdf_opts.push_back(service::WithPageRanges(raw));
      span.SetAttribute({"pdf.pageRanges", raw});
    }
    auto pdf = service::NewPDFPrinter(pdf_opts);
    if (!pdf) {
      span.RecordError(pdf.error());
      return badRequest(w, span, "invalid pdf printer option", "invalid request: " + pdf.error().Message());
    }
    printer = *pdf;
    span.SetAttribute({"encoding", "pdf"});
    if (const std::string raw = pdfParameter(r, *page, "pdf.landscape"); !raw.empty()) {
      options.push_back(service::WithLandscape(raw == "true"));
      span.SetAttribute({"pdf.landscape", raw == "true"});
    }
  } else {
    span.SetStatus(traces::StatusCode::kError, "invalid encoding query param");
    span.RecordError(base::Error::New("invalid encoding"), {{"encoding", raw_encoding}});
    Error(w, "invalid 'encoding' query parameter: " + base::Quote(raw_encoding), kStatusBadRequest);
    return;
  }

  if (const auto it = r.Header().find("Accept-Language"); it != r.Header().end() && !it->value().empty()) {
    const std::string lang(it->value());
    options.push_back(service::WithHeader("Accept-Language", lang));
    span.SetAttribute({"Accept-Language", lang});
  }

  const base::TimePoint start = base::Clock::now();
  auto out = browser.Render(ctx, raw_url, *printer, options);
  if (!out) {
    const base::Error& err = out.error();
    observe("error", start);
    span.SetStatus(traces::StatusCode::kError, "rendering failed");
    span.RecordError(err);
    if (timedOut(err, ctx)) return Error(w, "Request timed out", kStatusRequestTimeout);
    if (base::Is(err, service::ErrInvalidBrowserOption)) {
      return Error(w, "invalid request: " + err.Message(), kStatusBadRequest);
    }
    base::log::Default().Error(ctx, "failed to render", {{"error", err}});
    return Error(w, "Failed to render", kStatusInternalServerError);
  }
  observe("success", start);
  span.SetStatus(traces::StatusCode::kOk, "rendered successfully");
  w.Header().set(boost::beast::http::field::content_type, out->contentType);
  w.Header().set(boost::beast::http::field::content_length, std::to_string(out->data.size()));
  w.WriteHeader(kStatusOK);
  (void)w.Write(out->data);
}

}  // namespace

Handler HandleGetRender(std::shared_ptr<const service::BrowserService> browser) {
  return [browser = std::move(browser)](ResponseWriter& w, Request& r) { render(*browser, w, r); };
}

}  // namespace pixtrand::api
