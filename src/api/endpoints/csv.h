// GET /render/csv: the CSV file that a page downloads, as an attachment.
//
// The query: url (required; checked for its scheme before this handler),
// encoding ("csv" in any letter case, or nothing), timeout (whole seconds or
// a duration with units; applied whatever its sign, so 0 ends the capture at
// once with 408), renderKey and domain (the cookie the page gets), filePath
// (names the attachment); the Accept-Language header is passed on. The reply
// is the file's bytes as text/csv with Content-Disposition: attachment.
//
// The attachment's name comes from filePath or from the downloaded file's
// own name and is only ever a name: it is never used as a path, and
// ContentDisposition writes any byte that could break or add a header field
// (CR, LF, quotes, backslashes, non-ASCII) in its escaped form.
//
// Every capture is observed in http_render_csv_request_duration{result} of
// the metrics given. Built once by NewHandler; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "api/endpoints/render_deps.h"
#include "api/http/handler.h"

namespace pixtrand::api {

Handler HandleGetRenderCSV(RenderDeps deps);

// The attachment's file name: filePath's last path element (one leading "/"
// removed, trailing slashes ignored) unless that is empty, "." or "/"; else
// the downloaded file's base name; else "data.csv"; with ".csv" appended
// when it does not end so (letter case ignored).
std::string AttachmentName(std::string_view file_path, std::string_view downloaded);

// "attachment; filename=..." for name: the name as it is when it is a token,
// as a quoted string when it is printable ASCII, otherwise in the
// filename*=utf-8'' form with percent escapes.
std::string ContentDisposition(std::string_view name);

}  // namespace pixtrand::api
