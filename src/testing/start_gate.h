// A start line for test threads that race: each waits until all have arrived, then all go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kestrun {

// A mutex and condition variable rather than the standard library's one-shot counters: in
// mingw-w64's library those wait on an atomic, which can miss its wake-up and wait forever.
class StartGate {
 public:
  explicit StartGate(int count) : left_(count) {}

  // Arrives and waits for the others; false when they have not all arrived within `limit`
  // (the gate then opens for everyone, so that no thread waits longer).
  bool arrive_and_wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock guard(mutex_);
    if (--left_ <= 0) {
      open_.notify_all();
      return true;
    }
    bool all = open_.wait_for(guard, limit, [&] { return left_ <= 0; });
    if (!all) {
      left_ = 0;
      open_.notify_all();
    }
    return all;
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_;
  int left_;
};

}  // namespace kestrun
