// Clock: the wall time, a monotonic time and sleeping, behind one interface so that code which
// waits can be tested without waiting (src/testing/fake_clock.h).
#pragma once

#include <chrono>

namespace kestrun {

class Clock {
 public:
  virtual ~Clock() = default;
  // The system's wall-clock time (it may jump when the time is set).
  virtual std::chrono::system_clock::time_point wall() = 0;
  // A time that only moves forward, for deadlines and durations.
  virtual std::chrono::steady_clock::time_point monotonic() = 0;
  // Returns after the duration has passed on this clock; nothing for a duration of zero or less.
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// The machine's own clock.
Clock& real_clock();

}  // namespace kestrun
