/*
 * Builds the three log hooks of a browser connection. A hook looks up the current scope, decides
 * whether the entry is wanted, and only then formats it from a redacted copy of the driver's
 * arguments. The scope is shared by the three hooks, so one Bind redirects them together.
 */
#include "service/browser_loggers.h"

#include <fmt/args.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "cdp/browser.h"
#include "cdp/logf.h"
#include "service/devtools_redaction.h"

namespace pixtrand::service {
namespace {

// The formatted entry, with every DevTools message among the arguments
// redacted. The driver passes only texts and numbers (cdp::LogValue).
std::string format(fmt::string_view fmt, fmt::format_args args) {
  // Rebuilt argument by argument in the same order, so the placeholders of the original format
  // string still match.
  fmt::dynamic_format_arg_store<fmt::format_context> safe;
  for (int i = 0;; ++i) {
    const auto arg = args.get(i);
    // An index past the last argument yields an empty one, which ends the loop.
    if (!arg) break;
    fmt::visit_format_arg(
        [&safe](auto value) {
          using V = decltype(value);
          if constexpr (std::is_same_v<V, fmt::string_view> || std::is_same_v<V, const char*>) {
            const fmt::string_view view(value);
            const std::string_view text(view.data(), view.size());
            if (isDevToolsMessage(text)) {
              safe.push_back(redactDevToolsMessage(text));
            } else {
              safe.push_back(text);
            }
          } else if constexpr (std::is_arithmetic_v<V>) {
            safe.push_back(value);
          } else {
            // Still fills the position; leaving it out would shift later arguments and leave a
            // placeholder without a value.
            safe.push_back("?");  // no other kind comes from the driver
          }
        },
        arg);
  }
  return fmt::vformat(fmt, safe);
}

// Keeps msg as a bare pointer, so it must outlive the hook; the callers here pass string literals.
cdp::LogFunc hook(std::shared_ptr<const BrowserLogScope> scope, base::log::Logger logger,
                  base::log::Level level, const char* msg) {
  return [scope = std::move(scope), logger = std::move(logger), level, msg](fmt::string_view fmt,
                                                                            fmt::format_args args) {
    // Read for each entry rather than once, so a scope bound after the hook was made takes effect.
    const base::Context ctx = scope->Get();
    // Errors skip this test and are formatted whatever level is enabled.
    if (level != base::log::Level::kError && !logger.Enabled(ctx, level)) return;
    logger.Log(ctx, level, msg, {{"message", format(fmt, args)}});
  };
}

}  // namespace

// Wraps ctx in a scope that nobody else holds, so it stays the same for the life of the hooks.
std::vector<cdp::BrowserOption> browserLoggers(const base::Context& ctx, const base::log::Logger& logger) {
  return browserLoggers(std::make_shared<const BrowserLogScope>(ctx), logger);
}

std::vector<cdp::BrowserOption> browserLoggers(std::shared_ptr<const BrowserLogScope> scope,
                                               const base::log::Logger& logger) {
  return {
      cdp::WithBrowserLogf(hook(scope, logger, base::log::Level::kInfo, "browser called logf")),
      cdp::WithBrowserDebugf(hook(scope, logger, base::log::Level::kDebug, "browser called debugf")),
      cdp::WithBrowserErrorf(hook(scope, logger, base::log::Level::kError, "browser called errorf")),
  };
}

}  // namespace pixtrand::service
