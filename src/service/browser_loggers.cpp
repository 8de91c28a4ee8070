/*
 * Builds three driver callbacks that differ only in level and message. A call passes the level
 * check, then format swaps DevTools messages among the string arguments for redacted copies, and
 * the finished text goes to the logger as one field.
 */
#include "service/browser_loggers.h"

#include <string>
#include <vector>

#include "cdp/browser.h"
#include "cdp/logf.h"
#include "service/devtools_redaction.h"

namespace pixtrand::service {
namespace {

// The formatted entry, with every DevTools message among the arguments
// redacted.
std::string format(std::string_view fmt, cdp::LogArgs args) {
  std::vector<std::string> redacted;
  std::vector<cdp::LogArg> safe;
  // safe holds views into these strings. Growing the vector would move them and leave earlier
  // views dangling, so the full capacity is taken up front.
  redacted.reserve(args.size());
  safe.reserve(args.size());
  for (const cdp::LogArg& a : args) {
    const auto* text = std::get_if<std::string_view>(&a.value());
    if (text != nullptr && isDevToolsMessage(*text)) {
      redacted.push_back(redactDevToolsMessage(*text));
      safe.emplace_back(std::string_view(redacted.back()));
    } else {
      safe.push_back(a);
    }
  }
  return cdp::Sprintf(fmt, cdp::LogArgs(safe.data(), safe.size()));
}

// msg is kept as a bare pointer, so it must outlive the callback; the callers below pass string
// literals.
cdp::LogFunc hook(base::Context ctx, base::log::Logger logger, base::log::Level level, const char* msg) {
  return [ctx = std::move(ctx), logger = std::move(logger), level, msg](std::string_view fmt,
                                                                        cdp::LogArgs args) {
    if (level != base::log::Level::kError && !logger.Enabled(ctx, level)) return;
    logger.Log(ctx, level, msg, {{"message", format(fmt, args)}});
  };
}

}  // namespace

cdp::ContextOption browserLoggers(const base::Context& ctx, const base::log::Logger& logger) {
  return cdp::WithBrowserOption(
      cdp::WithBrowserLogf(hook(ctx, logger, base::log::Level::kInfo, "browser called logf")),
      cdp::WithBrowserDebugf(hook(ctx, logger, base::log::Level::kDebug, "browser called debugf")),
      cdp::WithBrowserErrorf(hook(ctx, logger, base::log::Level::kError, "browser called errorf")));
}

}  // namespace pixtrand::service
