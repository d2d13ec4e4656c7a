// The machine's clock over std::chrono.
#include "util/clock.h"

#include <thread>

namespace kestrun {

namespace {

// Forwards the Clock interface to the standard clocks and the calling thread's sleep, holding no
// state of its own.
class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point monotonic() override {
    return std::chrono::steady_clock::now();
  }
  void sleep(std::chrono::milliseconds duration) override {
    if (duration.count() > 0) std::this_thread::sleep_for(duration);
  }
};

}  // namespace

Clock& real_clock() {
  // Built on first use, which C++ makes thread-safe; callers share this one object and must not
  // delete it.
  static RealClock clock;
  return clock;
}

}  // namespace kestrun
