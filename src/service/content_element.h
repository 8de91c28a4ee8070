// The element that stands for a page's content: the body, or, in a document
// without one (an SVG image, an XML document), the document element. The
// render waits for it, scrolls by its height, sizes a full-page capture by it
// and fingerprints its markup. Constants only.
#pragma once

#include <string_view>

namespace pixtrand::service {

// The CSS selector the render waits for: the body of an HTML document, or
// the root element of a document whose root is not html.
inline constexpr std::string_view kContentSelector = "body, :root:not(html)";

// The element as a page expression: null only in a document with no element
// at all.
inline constexpr std::string_view kContentElement = "(document.body || document.documentElement)";

}  // namespace pixtrand::service
