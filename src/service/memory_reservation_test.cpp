// Memory reservations: what each holds as its browser's tree grows, the sum
// over all of them, the release on every way out (also when reports and
// releases cross on other threads), and the way a reservation travels in a
// scope to the browser's memory sampler.
#include "service/memory_reservation.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pixtrand::service {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

TEST(MemoryReservation, HoldsTheNeedLessWhatTheTreeHolds) {
  struct Case {
    int64_t resident;
    int64_t held;
  };
  // One browser expected to need 600 MiB, reported on as its tree grows
  // (and, at the end, shrinks again).
  const Case cases[] = {
      {0, 600 * kMiB}, {-5, 600 * kMiB}, {200 * kMiB, 400 * kMiB}, {599 * kMiB, 1 * kMiB},
      {600 * kMiB, 0}, {900 * kMiB, 0},  {100 * kMiB, 500 * kMiB}, {INT64_MAX, 0},
  };
  MemoryReservations all;
  MemoryReservation other = all.Reserve(64 * kMiB);
  MemoryReservation r = all.Reserve(600 * kMiB);
  EXPECT_EQ(all.Reserved(), static_cast<uint64_t>(664 * kMiB));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resident);
    r.SetResident(c.resident);
    EXPECT_EQ(r.Held(), c.held);
    EXPECT_EQ(all.Reserved(), static_cast<uint64_t>(c.held + 64 * kMiB));
  }
  r.Release();
  EXPECT_EQ(all.Reserved(), static_cast<uint64_t>(64 * kMiB));
}

TEST(MemoryReservation, GivenBackOnEveryWayOut) {
  struct Case {
    std::string name;
    std::function<void(MemoryReservation&)> out;
  };
  const Case cases[] = {
      {"destroyed", [](MemoryReservation& r) { MemoryReservation gone = std::move(r); }},
      {"released twice", [](MemoryReservation& r) { r.Release(), r.Release(); }},
      {"overwritten by another",
       [](MemoryReservation& r) {
         MemoryReservations elsewhere;
         r = elsewhere.Reserve(1 * kMiB);
       }},
      {"moved on and destroyed there",
       [](MemoryReservation& r) {
         std::vector<MemoryReservation> holders;
         holders.push_back(std::move(r));
         EXPECT_FALSE(r);
       }},
      {"destroyed by a throwing holder",
       [](MemoryReservation& r) {
         try {
           MemoryReservation held = std::move(r);
           throw std::runtime_error("render blew up");
         } catch (const std::runtime_error&) {
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryReservations all;
    MemoryReservation r = all.Reserve(300 * kMiB);
    const auto share = r.share();
    c.out(r);
    EXPECT_EQ(all.Reserved(), 0u);
    // A report arriving after the release changes nothing.
    share->SetResident(0);
    EXPECT_EQ(share->Held(), 0);
    EXPECT_EQ(all.Reserved(), 0u);
  }
}

TEST(MemoryReservation, OutlivesItsOrigin) {
  MemoryReservation r;
  {
    MemoryReservations all;
    r = all.Reserve(10 * kMiB);
  }
  r.SetResident(4 * kMiB);
  EXPECT_EQ(r.Held(), 6 * kMiB);
  r.Release();
  EXPECT_EQ(r.Held(), 0);
}

TEST(MemoryReservation, NeedIsBounded) {
  MemoryReservations all;
  std::vector<MemoryReservation> held;
  for (int i = 0; i < 1000; ++i) held.push_back(all.Reserve(UINT64_MAX));
  EXPECT_EQ(all.Reserved(), 1000 * static_cast<uint64_t>(MemoryReservations::kMaxNeed));
  held.clear();
  EXPECT_EQ(all.Reserved(), 0u);
}

// Samplers report while holders release, on other threads: once all have
// returned, the sum is exact.
TEST(MemoryReservation, CrossingReportsAndReleasesLeaveAnExactSum) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  MemoryReservations all;
  constexpr int kReservations = 64;
  for (int round = 0; round < 20; ++round) {
    std::vector<MemoryReservation> held;
    std::vector<std::shared_ptr<ReservedMemory>> shares;
    for (int i = 0; i < kReservations; ++i) {
      held.push_back(all.Reserve(static_cast<uint64_t>(100 + i) * kMiB));
      shares.push_back(held.back().share());
    }
    {
      std::vector<std::jthread> samplers;
      for (int t = 0; t < 3; ++t) {
        samplers.emplace_back([&, t] {
          std::mt19937 rng(seed + static_cast<unsigned>(round * 10 + t));
          for (int i = 0; i < 2000; ++i) {
            shares[rng() % kReservations]->SetResident(static_cast<int64_t>(rng() % 200) * kMiB);
          }
        });
      }
      // Half are given back while the samplers run.
      for (int i = 0; i < kReservations; i += 2) held[i].Release();
    }
    int64_t want = 0;
    for (const auto& s : shares) want += s->Held();
    EXPECT_EQ(all.Reserved(), static_cast<uint64_t>(want));
    held.clear();
    EXPECT_EQ(all.Reserved(), 0u);
  }
}

}  // namespace
}  // namespace pixtrand::service
