// FakeClock: a Clock for tests. Its times stand still until the test or a sleep moves them;
// sleep returns at once, records the duration and advances both times by it.
//
//   FakeClock clock;                       // wall time 2026-12-01 00:00:00 UTC
//   ... code under test sleeps 2 s, then 4 s ...
//   EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::milliseconds>{2s, 4s}));
#pragma once

#include <chrono>
#include <vector>

#include "util/clock.h"

namespace kestrun {

class FakeClock final : public Clock {
 public:
  // 2026-12-01 00:00:00 UTC: a fixed, ordinary time unless the test sets another.
  static constexpr std::chrono::sys_seconds START{std::chrono::seconds(1'796'083'200)};

  explicit FakeClock(std::chrono::system_clock::time_point start = START) : wall_time(start) {}

  std::chrono::system_clock::time_point wall() override { return wall_time; }
  std::chrono::steady_clock::time_point monotonic() override { return monotonic_time; }
  void sleep(std::chrono::milliseconds duration) override {
    sleeps.push_back(duration);
    if (duration.count() > 0) advance(duration);
  }

  // Moves both times forward, as time passing outside a sleep would.
  void advance(std::chrono::milliseconds duration) {
    wall_time += duration;
    monotonic_time += duration;
  }

  std::chrono::system_clock::time_point wall_time;
  std::chrono::steady_clock::time_point monotonic_time{};
  // Every sleep asked for, in order.
  std::vector<std::chrono::milliseconds> sleeps;
};

}  // namespace kestrun
