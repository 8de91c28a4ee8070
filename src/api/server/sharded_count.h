// ShardedCount: a count that many threads change at once without sharing a
// cache line. Each thread adds to a slot of its own (threads take slots in
// turn, so more threads than slots share some), and the count is the sum of
// the slots, which only a rare reader needs (the server's shut-down). A
// slot may go below zero when one thread adds and another subtracts; the
// sum is exact. Thread-safe; changes and sums are sequentially consistent,
// so a reader that sums after setting a flag sees every change made by a
// thread that did not see the flag yet.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>

namespace pixtrand::api {

class ShardedCount {
 public:
  void Add(int delta) { slots_[slot()].value.fetch_add(delta); }
  int Sum() const {
    int sum = 0;
    for (const cell& c : slots_) sum += c.value.load();
    return sum;
  }

 private:
  static constexpr std::size_t kSlots = 16;
  // One cache line each.
  struct alignas(64) cell {
    std::atomic<int> value{0};
  };
  static std::size_t slot() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t mine = next.fetch_add(1) % kSlots;
    return mine;
  }
  std::array<cell, kSlots> slots_;
};

}  // namespace pixtrand::api
