/*
 * Runs the rendering options against a small fixed configuration and checks what comes out.
 * Viewport and error cases are tables that call one option at a time, while the last test chains
 * several through a helper that passes each result to the next option. That test also works on
 * deep clones, to show that the configuration they were cloned from stays as it was.
 */
#include "service/rendering_option.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace pixtrand::service {
namespace {

using config::BrowserConfig;
using config::CookieParam;
using config::HeaderMap;

// The two minimums differ, so a mix-up of width and height would show. Landscape starts as true so
// that switching it off is a visible change.
BrowserConfig baseConfig() {
  BrowserConfig cfg;
  cfg.TimeZone = config::UTC();
  cfg.MinWidth = 1000;
  cfg.MinHeight = 500;
  cfg.MaxWidth = 3000;
  cfg.MaxHeight = 3000;
  cfg.PageScaleFactor = 1;
  cfg.Landscape = true;
  return cfg;
}

// Applies the options in order and stops at the first error, which is returned as it is; later
// options are then not called.
base::Result<BrowserConfig> apply(BrowserConfig cfg, const std::vector<RenderingOption>& opts) {
  for (const auto& opt : opts) {
    auto next = opt(std::move(cfg));
    if (!next) return next;
    // cfg was moved from in the call above, so it must be refilled before the next option or the
    // return uses it.
    cfg = std::move(*next);
  }
  return cfg;
}

TEST(RenderingOptionTest, Viewport) {
  // The defaults describe a request that changes nothing: -1 for both sizes, and the minimums of
  // baseConfig() as the expected result. A case names only what differs, so these numbers must
  // follow baseConfig() if it changes.
  struct Case {
    std::string name;
    int64_t max_width = 3000;
    int64_t width = -1, height = -1;
    int64_t want_width = 1000, want_height = 500;
  };
  const Case cases[] = {
      {.name = "-1 leaves both unchanged"},
      {.name = "-1 leaves only the width unchanged", .height = 700, .want_height = 700},
      {.name = "below the minimum keeps the minimum", .width = 800},
      {.name = "-2 is small like any other", .width = -2, .height = -2},
      {.name = "between the bounds as requested",
       .width = 1234,
       .height = 2999,
       .want_width = 1234,
       .want_height = 2999},
      {.name = "above the maximum gets the maximum",
       .width = 5000,
       .height = 5000,
       .want_width = 3000,
       .want_height = 3000},
      {.name = "no maximum", .max_width = -1, .width = 5000, .want_width = 5000},
      {.name = "a maximum of zero is none", .max_width = 0, .width = 5000, .want_width = 5000},
      {.name = "the largest request",
       .max_width = -1,
       .width = std::numeric_limits<int64_t>::max(),
       .want_width = std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrowserConfig cfg = baseConfig();
    cfg.MaxWidth = c.max_width;
    auto got = WithViewport(c.width, c.height)(cfg);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->MinWidth, c.want_width);
    EXPECT_EQ(got->MinHeight, c.want_height);
    // The option moves only the minimum; the maximum must come back as it was set, even when it
    // capped the request.
    EXPECT_EQ(got->MaxWidth, c.max_width);
  }
}

TEST(RenderingOptionTest, Errors) {
  // Options are built with the table, bad arguments included. This works because building one
  // never fails; the error appears when it is called in the loop.
  struct Case {
    std::string name;
    RenderingOption opt;
    std::string want;  // the whole text
  };
  const Case cases[] = {
      {"zero scale", WithPageScaleFactor(0), "invalid browser option: page scale factor must be positive"},
      {"negative scale", WithPageScaleFactor(-0.5),
       "invalid browser option: page scale factor must be positive"},
      {"NaN scale", WithPageScaleFactor(std::nan("")),
       "invalid browser option: page scale factor must be a finite number"},
      {"infinite scale", WithPageScaleFactor(std::numeric_limits<double>::infinity()),
       "invalid browser option: page scale factor must be a finite number"},
      {"scale overflowed to infinity", WithPageScaleFactor(std::strtod("1e999", nullptr)),
       "invalid browser option: page scale factor must be a finite number"},
      {"negative infinity", WithPageScaleFactor(-std::numeric_limits<double>::infinity()),
       "invalid browser option: page scale factor must be a finite number"},
      {"empty header name", WithHeader("", "v"), "invalid browser option: header name was empty"},
      {"no zone", WithTimeZone(nullptr), "invalid browser option: time-zone location was nil"},
      {"unnamed zone", WithTimeZone(std::make_shared<const config::TimeZone>("")),
       "invalid browser option: time-zone name is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.opt(baseConfig());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    // The error is wrapped once more, as a caller would do, to check that the sentinel is found
    // through the chain and not just at the top.
    EXPECT_TRUE(base::Is(base::Error::Wrap("failed to apply rendering option", got.error()),
                         ErrInvalidBrowserOption));
  }
}

TEST(RenderingOptionTest, Changes) {
  // LoadTimeZone returns a result, and value() takes the zone out of it. The same pointer is
  // compared with the outcome below.
  auto tokyo = config::LoadTimeZone("Asia/Tokyo").value();
  BrowserConfig service = baseConfig();
  auto got = apply(service.DeepClone(),
                   {WithTimeZone(tokyo), WithCookie("renderKey", "k1", "example.com"),
                    WithCookie("b", "2", "other"), WithHeader("X-A", "1"), WithHeader("X-A", "2"),
                    WithHeader("x-a", "3"), WithPageScaleFactor(0.5), WithLandscape(false)});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->TimeZone, tokyo);
  // Cookies keep the order in which their options were applied.
  EXPECT_EQ(got->Cookies,
            (std::vector<CookieParam>{{.Name = "renderKey", .Value = "k1", .Domain = "example.com"},
                                      {.Name = "b", .Value = "2", .Domain = "other"}}));
  // The second X-A replaced the first, while x-a stayed a separate entry because names are
  // compared with their case.
  EXPECT_EQ(got->Headers, (HeaderMap{{"X-A", "2"}, {"x-a", "3"}}));
  EXPECT_EQ(got->PageScaleFactor, 0.5);
  EXPECT_FALSE(got->Landscape);

  // The service's record saw none of it, and the next render starts afresh.
  EXPECT_EQ(service.TimeZone, config::UTC());
  // The clone received cookies and a header map; the source must still have no cookies and no map
  // at all, not merely an empty one.
  EXPECT_TRUE(service.Cookies.empty());
  EXPECT_FALSE(service.Headers.has_value());
  auto next = apply(service.DeepClone(), {WithCookie("c", "3", "d")});
  ASSERT_TRUE(next);
  // A count of one shows that the two cookies of the first run did not carry over into this clone.
  EXPECT_EQ(next->Cookies.size(), 1u);
  EXPECT_TRUE(service.Cookies.empty());
}

}  // namespace
}  // namespace pixtrand::service
