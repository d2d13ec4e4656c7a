// RateCap: a run's downloads held to a number of bytes per second, so that a download by day
// leaves the shop's line room for the card terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "util/clock.h"

namespace kestrun::fetch {

// Counts the bytes received in one-second windows of the clock's monotonic time. Once a window
// holds more than the cap, take() sleeps (through the clock) until the window is over and counts
// the excess in the next one, so that no window holds more than the cap and downloads shorter
// than a second are never slowed. One cap is shared by the downloads of a run, one at a time.
class RateCap {
 public:
  // `bytes_per_second` must be at least 1.
  RateCap(Clock& clock, std::uint64_t bytes_per_second);

  // Counts `bytes` just received, sleeping as the cap asks.
  void take(std::uint64_t bytes);

  std::uint64_t bytes_per_second() const { return rate_; }

  // How much to read at a time under this cap: at most a second's bytes, between 4 KiB and
  // 64 KiB, so that no burst much exceeds a window's share.
  std::size_t piece_size() const;

 private:
  Clock& clock_;
  std::uint64_t rate_;
  bool started_ = false;
  std::chrono::steady_clock::time_point window_{};
  std::uint64_t used_ = 0;
};

}  // namespace kestrun::fetch
