// The render routes hand the memory that admission reserved for a request
// to the render's browser: with the real Chromium and the fixture pages,
// the reservation a request carries shrinks as that browser takes memory.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "api/endpoints/csv.h"
#include "api/endpoints/render.h"
#include "api/http/recorder.h"
#include "base/testing/eventually.h"
#include "service/memory_reservation.h"
#include "service/testing/render_harness.h"

namespace pixtrand::api {
namespace {

class ReservationE2E : public service::testing::RenderHarness {};

TEST_F(ReservationE2E, TheRendersBrowserTakesTheRequestsReservation) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  constexpr int64_t kNeed = int64_t{64} << 30;  // more than any browser takes, so it never reaches 0
  const auto browser = Service(service::testing::TestConfig());
  struct Case {
    const char* name;
    Handler route;
    std::string target;
    std::string type;  // of the reply
  };
  const Case cases[] = {
      {"render", HandleGetRender({metrics, browser}),
       "/render?encoding=png&url=" + server->URL("/static.html"), "image/png"},
      {"csv", HandleGetRenderCSV({metrics, browser}),
       "/render/csv?url=" + server->URL("/csv.html?names=data.csv") + "&renderKey=k&domain=127.0.0.1",
       "text/csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service::MemoryReservations all;
    service::MemoryReservation reservation = all.Reserve(kNeed);
    auto scope = base::WithTimeout(TracedScope(), std::chrono::seconds(60));
    Request r("GET", c.target, scope.ctx);
    ASSERT_TRUE(r.Valid());
    r.SetReservation(reservation.share());
    ResponseRecorder w;
    c.route(w, r);
    scope.cancel();
    ASSERT_EQ(w.Code(), 200) << w.body;
    EXPECT_EQ(w.header[boost::beast::http::field::content_type].substr(0, c.type.size()), c.type);
    // The sampler's last report is in.
    ASSERT_TRUE(base::testing::Eventually([&] { return processes->Tracking() == 0; }));
    // A browser with a page holds tens of megabytes at the least.
    EXPECT_LT(reservation.Held(), kNeed - 20 * kMiB);
    EXPECT_EQ(all.Reserved(), static_cast<uint64_t>(reservation.Held()));
    ExpectNothingLeft();
  }
}

}  // namespace
}  // namespace pixtrand::api
