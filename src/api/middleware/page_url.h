// PageURL: the `url` of a render request taken as a browser takes an address
// typed or pasted into it, before the access checks judge it. Page addresses
// of dashboards carry characters that RFC 3986 does not allow where they
// stand (template variables: {}, |, ", blanks; letters outside ASCII) and
// that every browser percent-encodes; an http or https address is therefore
// parsed with those percent-encoded as UTF-8 (%C3%A9 for é), in the path, the
// query and the fragment (which is kept), and the address is valid when the
// result is RFC 3986. Bytes outside ASCII in the host are percent-encoded
// too (the browser turns them into its IDNA form). Still refused, as by a
// strict parser: control characters anywhere, a blank at either end, a
// backslash before the query (browsers read it as a slash), a "%" that
// starts no escape, and anything else malformed (a blank in the host, a bad
// port or IP literal). An address of any other scheme, or of none, is parsed
// strictly as it is: the access check refuses it whatever it holds.
//
// A pure function; thread-safe.
#pragma once

#include <boost/url/url.hpp>
#include <string_view>

#include "base/error.h"

namespace pixtrand::api::middleware {

// The address as above, or why it is none.
base::Result<boost::urls::url> PageURL(std::string_view raw);

}  // namespace pixtrand::api::middleware
