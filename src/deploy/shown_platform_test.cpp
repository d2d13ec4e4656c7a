// A child that runs long shows that it is alive, from a thread of its own, and the line goes with
// the child.
#include "deploy/shown_platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "testing/fake_platform.h"

namespace kestrun::deploy {
namespace {

using namespace std::chrono_literals;

// A clock that the child's stand-in moves on and the ticking thread reads at once.
class SharedClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall() override {
    return std::chrono::system_clock::time_point{} + std::chrono::nanoseconds(now_.load());
  }
  std::chrono::steady_clock::time_point monotonic() override {
    return std::chrono::steady_clock::time_point{} + std::chrono::nanoseconds(now_.load());
  }
  void sleep(std::chrono::milliseconds d) override { advance(d); }
  void advance(std::chrono::nanoseconds d) { now_ += d.count(); }

 private:
  std::atomic<std::int64_t> now_{0};
};

// The line's calls, taken from the ticking thread and read by the test after the run.
struct LockedStatus final : StatusLine {
  std::mutex m;
  std::vector<std::string> lines, logged;
  void show(std::string_view text) override {
    std::lock_guard lock(m);
    lines.emplace_back(text);
  }
  void clear() override {
    std::lock_guard lock(m);
    lines.emplace_back("<clear>");
  }
  void log(std::string_view text) override {
    std::lock_guard lock(m);
    logged.emplace_back(text);
  }
};

// The stand-in child: 70 s of its clock pass while it runs, a second every 2 ms.
class SlowChild final : public platform::PlatformWrapper {
 public:
  SlowChild(platform::Platform& inner, SharedClock& clock)
      : PlatformWrapper(inner), clock_(clock) {}
  Result<platform::Output> run(const platform::Cmd& cmd) override {
    for (int s = 0; s < 70; ++s) {
      clock_.advance(1s);
      std::this_thread::sleep_for(2ms);
    }
    return PlatformWrapper::run(cmd);
  }

 private:
  SharedClock& clock_;
};

TEST(ShownPlatform, ALongChildIsShownAndLoggedFromItsOwnThreadAndErasedAtItsEnd) {
  platform::FakePlatform fake;
  SharedClock clock;
  SlowChild child(fake, clock);
  LockedStatus status;
  ShownPlatform shown(child, status, "building startup 1.5.0", clock, 1ms);
  auto out = shown.run(
      platform::Cmd::make("C:\\Program Files\\Orvanta\\uv\\uv.exe", {"sync", "--locked"}));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(fake.calls.size(), 1u) << "the child itself is run once, by the platform inside";
  ASSERT_FALSE(status.logged.empty());
  EXPECT_TRUE(status.logged.size() <= 2u) << status.logged.size();
  EXPECT_EQ(status.logged[0].rfind("building startup 1.5.0: uv sync, ", 0), 0u) << status.logged[0];
  ASSERT_FALSE(status.lines.empty());
  EXPECT_EQ(status.lines.back(), "<clear>");
}

TEST(ShownPlatform, AQuickChildShowsNothing) {
  platform::FakePlatform fake;
  SharedClock clock;
  LockedStatus status;
  ShownPlatform shown(fake, status, "checking startup 1.5.0", clock, 1ms);
  ASSERT_TRUE(shown.run(platform::Cmd::make("uv.exe", {"run"})));
  EXPECT_TRUE(status.lines.empty());
  EXPECT_TRUE(status.logged.empty());
}

TEST(ShownPlatform, TheLineNamesTheProgramWithoutItsFolderAndExe) {
  EXPECT_EQ(
      child_text("building bridge 0.9.0",
                 platform::Cmd::make("C:\\Program Files\\Orvanta\\uv\\UV.EXE", {"venv"}), 95s),
      "building bridge 0.9.0: UV venv, 95 s");
  EXPECT_EQ(child_text("x", platform::Cmd::make("/bin/check", {}), 1500ms), "x: check, 1 s");
}

}  // namespace
}  // namespace kestrun::deploy
