/*
 * Hashes the configured tokens once, when a handler is built, and the X-Auth-Token value of a
 * request as it arrives, then looks for that digest among the stored ones. The outcome picks the
 * counter label and leads either to an error reply or to the next handler. The index found becomes
 * the label of the usage counter, so reordering the configured tokens changes what the label
 * refers to.
 */
#include "api/middleware/auth_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "api/http/error_reply.h"
#include "api/http/status.h"
#include "metrics/catalogue.h"
#include "traces/tracer_lookup.h"

namespace pixtrand::api::middleware {

TokenSet::TokenSet(const std::vector<std::string>& tokens) {
  digests_.reserve(tokens.size());
  for (const auto& t : tokens) digests_.push_back(hash(t));
}

TokenSet::digest TokenSet::hash(std::string_view text) {
  digest d{};
  unsigned int len = 0;
  // Throwing keeps a failed hash from leaving the zeros of d to be compared as if they were a
  // digest.
  if (EVP_Digest(text.data(), text.size(), d.data(), &len, EVP_sha256(), nullptr) != 1 || len != d.size()) {
    throw std::runtime_error("failed to hash an access token");
  }
  return d;
}

std::optional<size_t> TokenSet::find(std::string_view candidate) const {
  // Equal digests stand for equal texts (SHA-256 has no known collisions).
  // Comparing digests instead of the texts keeps the time independent of
  // the tokens' lengths and contents; every token is compared, and the first
  // match is kept without branching on the secret.
  const digest want = hash(candidate);
  // The list size stands for "no match". Going from last to first leaves the smallest match: for
  // "dup" in {"x", "dup", "dup"} found goes 3, 2, 1 and index 0 leaves it.
  size_t found = digests_.size();
  for (size_t i = digests_.size(); i-- > 0;) {
    const size_t equal = CRYPTO_memcmp(want.data(), digests_[i].data(), want.size()) == 0;
    // found = equal ? i : found, without a branch.
    const size_t mask = size_t{0} - equal;
    found = (i & mask) | (found & ~mask);
  }
  if (found == digests_.size()) return std::nullopt;
  return found;
}

Handler RequireAuthToken(std::shared_ptr<metrics::ProgramMetrics> metrics, std::vector<std::string> tokens,
                         Handler next) {
  return [metrics = std::move(metrics), tokens = TokenSet(tokens), next = std::move(next)](ResponseWriter& w,
                                                                                           Request& r) {
    auto& m = *metrics;
    auto [ctx, span] = traces::TracerFromContext(r.Context(), traces::kMiddlewareTracerName)
                           ->Start(r.Context(), "RequireAuthToken");
    const auto header = r.Header().find("X-Auth-Token");
    const std::string_view value =
        header == r.Header().end() ? std::string_view() : std::string_view(header->value());
    if (value.empty()) {
      Error(w, "Missing X-Auth-Token header", kStatusUnauthorized);
      m.http_authenticated_request_attempts_total.WithLabelValues({"missing-header"}).Increment();
      return;
    }
    const auto index = tokens.find(value);
    if (!index) {
      Error(w, "Unauthorized", kStatusUnauthorized);
      m.http_authenticated_request_attempts_total.WithLabelValues({"invalid-token"}).Increment();
      return;
    }
    m.http_authenticated_request_attempts_total.WithLabelValues({"valid-token"}).Increment();
    m.http_authentication_token_usage_total.WithLabelValues({std::to_string(*index)}).Increment();
    // Without this the span would stay open while the next handler runs.
    span.End();
    next(w, r);
  };
}

}  // namespace pixtrand::api::middleware
