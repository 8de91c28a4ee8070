/*
 * Reads the query and the Accept-Language header into a RenderRequest for one of the two render
 * routes and notes accepted values on the trace span. The render route works parameter by
 * parameter, appending options in order, and picks a PNG or PDF printer near the end; the CSV
 * route checks url, encoding and timeout and copies the rest into plain fields. The first bad
 * value stops the reading: the span gets an error status, and the returned error is the text of
 * the reply. The order of the options matters, since one kind can be queued twice.
 */
#include "api/endpoints/render_request.h"

#include <boost/url/parse.hpp>
#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include "api/endpoints/query_values.h"
#include "base/text.h"
#include "config/time_zone.h"
#include "service/page_ranges.h"
#include "service/paper_size.h"
#include "service/pdf_printer.h"
#include "service/png_printer.h"

namespace pixtrand::api {
namespace {

using service::RenderingOption;

// A 400: the span's status, and the reply's text as the error.
base::Error refused(traces::Span& span, std::string_view status, std::string message) {
  span.SetStatus(traces::StatusCode::kError, std::string(status));
  return base::Error::New(std::move(message));
}

// The same for a value the parser refused: the parser's error goes on the
// span with the raw value as an attribute.
base::Error badParameter(traces::Span& span, std::string_view status, std::string_view name,
                         std::string_view attr, std::string_view raw, const base::Error& err) {
  span.RecordError(err, {{std::string(attr), raw}});
  return refused(span, status, "invalid '" + std::string(name) + "' query parameter: " + err.Message());
}

std::string acceptLanguage(const Request& r) {
  const auto it = r.Header().find(boost::beast::http::field::accept_language);
  return it == r.Header().end() ? std::string() : std::string(it->value());
}

// A pdf.* parameter: the request's own value, else the page URL's.
std::string pdfParameter(const Request& r, const boost::urls::url_view& page, std::string_view name) {
  // An empty value counts as missing, so "pdf.format=" on the request still falls back to the page
  // URL. There the first parameter of that name decides, even an empty one, and its key and value
  // are compared and returned percent-decoded.
  std::string v = r.QueryValue(name);
  if (!v.empty()) return v;
  for (const auto& param : page.params()) {
    if (param.key == name) return param.value;
  }
  return {};
}

// The `timeout` parameter; the span status of a bad one says which parser
// refused it on GET /render.
base::Status readTimeout(const Request& r, RenderRoute route, traces::Span& span, RenderRequest& out) {
  const std::string raw = r.QueryValue("timeout");
  // Leaves out.timeout unset, which differs from 0: an unset timeout does not limit on either
  // route, while 0 ends a CSV capture at once.
  if (raw.empty()) return base::Ok();
  auto timeout = ParseTimeout(raw);
  if (!timeout) {
    // IsWholeSeconds repeats the choice that ParseTimeout made: "9223372037" was refused as a
    // count of seconds and gets the (Atoi) status, "30x" the (ParseDuration) one.
    const std::string_view status = route == RenderRoute::kCSV ? "invalid timeout query param"
                                    : IsWholeSeconds(raw)      ? "invalid timeout query param (Atoi)"
                                                          : "invalid timeout query param (ParseDuration)";
    return base::Fail(badParameter(span, status, "timeout", "timeout", raw, timeout.error()));
  }
  out.timeout = *timeout;
  return base::Ok();
}

// The PDF printer and its options; pdf.landscape is a rendering option. A
// deviceScaleFactor (raw, the value as given) whose print scale the browser
// cannot print at is refused here, before any browser starts; a factor that
// is no zoom at all is left to its rendering option.
base::Status readPDF(const Request& r, const boost::urls::url_view& page, traces::Span& span,
                     std::optional<std::pair<std::string, double>> scaleFactor, RenderRequest& out) {
  // ParseFloat accepts "nan" and "inf", so those are screened out here together with zero and
  // negative factors.
  if (scaleFactor && std::isfinite(scaleFactor->second) && scaleFactor->second > 0) {
    if (auto st = service::CheckPrintScale(scaleFactor->second); !st) {
      return base::Fail(badParameter(span, "invalid deviceScaleFactor query param", "deviceScaleFactor",
                                     "scaleFactor", scaleFactor->first, st.error()));
    }
  }
  std::vector<service::PDFPrinterOption> pdf_opts;
  if (const std::string raw = pdfParameter(r, page, "pdf.format"); !raw.empty()) {
    service::PaperSize paper;
    if (auto st = paper.UnmarshalText(raw); !st) {
      return base::Fail(
          badParameter(span, "invalid pdf.format query param", "pdf.format", "pdf.format", raw, st.error()));
    }
    pdf_opts.push_back(service::WithPaperSize(paper));
    span.SetAttribute({"pdf.format", raw});
  }
  if (const std::string raw = pdfParameter(r, page, "pdf.printBackground"); !raw.empty()) {
    // Only the exact text "true" switches this on. "TRUE" or "1" queue false without an error, and
    // a missing value queues nothing.
    pdf_opts.push_back(service::WithPrintingBackground(raw == "true"));
    span.SetAttribute({"pdf.printBackground", raw == "true"});
  }
  if (const std::string raw = pdfParameter(r, page, "pdf.pageRanges"); !raw.empty()) {
    // Whether the document has these pages is known only once it is printed; a range past the last
    // page is answered later, by ClassifyRenderError.
    if (auto st = service::CheckPageRanges(raw); !st) {
      return base::Fail(badParameter(span, "invalid pdf.pageRanges query param", "pdf.pageRanges",
                                     "pdf.pageRanges", raw, st.error()));
    }
    pdf_opts.push_back(service::WithPageRanges(raw));
    span.SetAttribute({"pdf.pageRanges", raw});
  }
  auto pdf = service::NewPDFPrinter(pdf_opts);
  if (!pdf) {
    span.RecordError(pdf.error());
    // No single parameter can be blamed at this point, so the reply uses the general "invalid
    // request: " wording.
    return base::Fail(
        refused(span, "invalid pdf printer option", "invalid request: " + pdf.error().Message()));
  }
  out.printer = *pdf;
  span.SetAttribute({"encoding", "pdf"});
  if (const std::string raw = pdfParameter(r, page, "pdf.landscape"); !raw.empty()) {
    // Queued after the option of the plain landscape parameter: landscape=true with
    // pdf.landscape=false leaves true and then false in the list.
    out.options.push_back(service::WithLandscape(raw == "true"));
    span.SetAttribute({"pdf.landscape", raw == "true"});
  }
  return base::Ok();
}

base::Result<RenderRequest> readRender(const Request& r, traces::Span& span) {
  RenderRequest out;
  out.url = r.QueryValue("url");
  if (out.url.empty())
    return base::Fail(refused(span, "url query param empty", "missing 'url' query parameter"));
  // The result is a view into out.url, so that string must not change until readPDF has searched
  // the page's query. A reference without a scheme parses as well.
  const auto page = boost::urls::parse_uri_reference(out.url);
  if (!page) {
    const auto err = base::Error::New("parse " + base::Quote(out.url) + ": " + page.error().message());
    return base::Fail(badParameter(span, "url query param was unparseable", "url", "url", out.url, err));
  }
  span.SetAttribute({"url", std::string_view(page->buffer())});

  // -1 stands for "not given". A client that sends height=-1 is treated the same way, which for
  // PNG means full height.
  int64_t size[2] = {-1, -1};
  const std::string_view dims[2] = {"width", "height"};
  // Width comes first, so when both are bad the reply names width.
  for (int i = 0; i < 2; ++i) {
    const std::string raw = r.QueryValue(dims[i]);
    if (raw.empty()) continue;
    const auto v = ParseInteger(raw);
    if (!v) {
      return base::Fail(badParameter(span, "invalid " + std::string(dims[i]) + " query param", dims[i],
                                     dims[i], raw, v.error()));
    }
    size[i] = *v;
    span.SetAttribute({std::string(dims[i]), *v});
  }
  const int64_t width = size[0], height = size[1];
  // Queued even when neither size was given, as WithViewport(-1, -1).
  out.options.push_back(service::WithViewport(width, height));

  if (auto st = readTimeout(r, RenderRoute::kRender, span, out); !st) return base::Fail(st.error());

  std::optional<std::pair<std::string, double>> scaleFactor;
  if (const std::string raw = r.QueryValue("deviceScaleFactor"); !raw.empty()) {
    const auto factor = ParseFloat(raw);
    if (!factor) {
      return base::Fail(badParameter(span, "invalid deviceScaleFactor query param", "deviceScaleFactor",
                                     "scaleFactor", raw, factor.error()));
    }
    out.options.push_back(service::WithPageScaleFactor(*factor));
    span.SetAttribute({"deviceScaleFactor", *factor});
    // The raw text is kept beside the number so that readPDF can put the value on the span as it
    // was given.
    scaleFactor.emplace(raw, *factor);
  }

  if (const std::string raw = r.QueryValue("timeZone"); !raw.empty()) {
    auto zone = config::LoadTimeZone(raw);
    if (!zone) {
      return base::Fail(
          badParameter(span, "invalid timeZone query param", "timeZone", "timeZone", raw, zone.error()));
    }
    out.options.push_back(service::WithTimeZone(*zone));
    // Records the name of the loaded zone, not the text of the query.
    span.SetAttribute({"timeZone", (*zone)->Name()});
  }

  if (const std::string raw = r.QueryValue("landscape"); !raw.empty()) {
    // As with the pdf.* switches, "true" must match exactly; landscape=1 queues false.
    out.options.push_back(service::WithLandscape(raw == "true"));
    span.SetAttribute({"landscape", raw == "true"});
  }

  const std::string key = r.QueryValue("renderKey"), domain = r.QueryValue("domain");
  // The cookie needs both values, and one without the other is ignored without an error. The event
  // carries only the domain, which keeps the key out of the trace.
  if (!key.empty() && !domain.empty()) {
    out.options.push_back(service::WithCookie("renderKey", key, domain));
    span.AddEvent("added renderKey cookie", {{"domain", domain}});
  }

  const std::string raw_encoding = r.QueryValue("encoding");
  // The lower-case copy picks the printer, so "PNG" works; the raw text is kept for the error
  // reply and the span.
  const std::string encoding = base::ToLower(raw_encoding);
  if (encoding == "png") {
    std::vector<service::PNGPrinterOption> png_opts;
    // PNG without a height means the full page. With width=1000 the list already holds
    // WithViewport(1000, -1) and now also gets WithViewport(1000, 1080), and the printer is told
    // to use the full height.
    if (height == -1) {
      out.options.push_back(service::WithViewport(width, 1080));
      span.SetAttribute({"fullHeight", true});
      png_opts.push_back(service::WithFullHeight(true));
    }
    auto png = service::NewPNGPrinter(png_opts);
    if (!png) {
      span.RecordError(png.error());
      return base::Fail(
          refused(span, "invalid png printer option", "invalid request: " + png.error().Message()));
    }
    out.printer = *png;
    span.SetAttribute({"encoding", "png"});
  } else if (encoding.empty() || encoding == "pdf") {
    // No encoding means PDF. The pdf.* values are read after the common ones, so a bad timeZone is
    // reported before a bad pdf.format.
    if (auto st = readPDF(r, *page, span, scaleFactor, out); !st) return base::Fail(st.error());
  } else {
    span.RecordError(base::Error::New("invalid encoding"), {{"encoding", raw_encoding}});
    return base::Fail(refused(span, "invalid encoding query param",
                              "invalid 'encoding' query parameter: " + base::Quote(raw_encoding)));
  }

  // An absent or empty header adds no option.
  if (const std::string lang = acceptLanguage(r); !lang.empty()) {
    out.options.push_back(service::WithHeader("Accept-Language", lang));
    span.SetAttribute({"Accept-Language", lang});
  }
  return out;
}

// Neither options nor a printer are set on this route; the caller gets plain fields instead. The
// url is only checked for being present, not parsed as on the render route.
base::Result<RenderRequest> readCSV(const Request& r, traces::Span& span) {
  RenderRequest out;
  out.url = r.QueryValue("url");
  if (out.url.empty())
    return base::Fail(refused(span, "url query param empty", "missing 'url' query parameter"));
  span.SetAttribute({"url", out.url});

  const std::string encoding = r.QueryValue("encoding");
  if (!encoding.empty() && base::ToLower(encoding) != "csv") {
    // The encoding is put on the span only when it is refused, because an accepted one can only be
    // "csv" or empty.
    span.SetAttribute({"encoding", encoding});
    return base::Fail(refused(span, "invalid encoding query param",
                              "invalid 'encoding' query parameter: must be 'csv' or empty/missing"));
  }

  if (auto st = readTimeout(r, RenderRoute::kCSV, span, out); !st) return base::Fail(st.error());

  // A missing value is an empty string, and none of these four fields can fail the request here.
  // The span gets the key's domain but not the key.
  out.render_key = r.QueryValue("renderKey");
  out.domain = r.QueryValue("domain");
  out.accept_language = acceptLanguage(r);
  out.file_path = r.QueryValue("filePath");
  span.SetAttributes({{"acceptLanguage", out.accept_language}, {"renderKeyDomain", out.domain}});
  return out;
}

}  // namespace

base::Result<RenderRequest> ReadRenderRequest(const Request& r, RenderRoute route, traces::Span& span) {
  return route == RenderRoute::kCSV ? readCSV(r, span) : readRender(r, span);
}

}  // namespace pixtrand::api
