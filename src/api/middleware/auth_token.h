// RequireAuthToken: the outermost guard of the render routes. A request gets
// through only when its X-Auth-Token header equals one of the configured
// tokens; otherwise it is answered 401 ("Missing X-Auth-Token header" when
// the header is absent or empty, "Unauthorized" when it matches none) and
// goes no further, so it never reaches the limiter or the endpoint.
//
// Outcomes are counted in http_authenticated_request_attempts_total{result}
// and, for accepted requests, http_authentication_token_usage_total
// {token_index} (the position of the matching token, from 0), of the
// metrics given (not null). The span
// "RequireAuthToken" covers only the check: it is not made the request's
// current span and ends before the next handler runs.
//
// The tokens are secrets: the comparison takes the same time whatever the
// header holds and wherever it differs from a token (every token is
// compared, through fixed-size digests), and no token or header value is
// logged or put on a span. Built once per route; holds only the read-only
// token list; thread-safe.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/handler.h"

namespace pixtrand::metrics {
class ProgramMetrics;
}

namespace pixtrand::api::middleware {

Handler RequireAuthToken(std::shared_ptr<metrics::ProgramMetrics> metrics, std::vector<std::string> tokens,
                         Handler next);

// The accepted tokens, compared without revealing through timing where a
// candidate differs from a token or how long the tokens are.
class TokenSet {
 public:
  explicit TokenSet(const std::vector<std::string>& tokens);
  // The index of the first token byte-for-byte equal to the candidate.
  std::optional<size_t> find(std::string_view candidate) const;

 private:
  using digest = std::array<unsigned char, 32>;
  static digest hash(std::string_view text);
  std::vector<digest> digests_;
};

}  // namespace pixtrand::api::middleware
