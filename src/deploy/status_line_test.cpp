// The download's status line: what it has, what was resumed, its own rate and the cap.
#include "deploy/status_line.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/fake_clock.h"
#include "testing/till.h"

namespace kestrun::deploy {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(DownloadText, ResumedBytesAndTheCap) {
  constexpr std::uint64_t MIB = 1024 * 1024;
  struct Case {
    std::uint64_t have;
    std::uint64_t resumed;
    std::chrono::steady_clock::duration took;
    std::optional<std::uint64_t> cap;
    const char* line;
  };
  const Case cases[] = {
      {5 * MIB, 0, seconds(5), std::nullopt, "downloading startup 1.4.0: 5.0 MiB at 1.0 MiB/s"},
      // The rate is of what this run received, not of what an earlier one left.
      {5 * MIB, 3 * MIB, seconds(2), MIB,
       "downloading startup 1.4.0: 5.0 MiB (3.0 MiB resumed) at 1.0 MiB/s, cap 1.0 MiB/s"},
      {3 * MIB, 3 * MIB, milliseconds(0), std::nullopt,
       "downloading startup 1.4.0: 3.0 MiB (3.0 MiB resumed) at 0 B/s"},
      {2048, 0, seconds(4), 500 * 1024,
       "downloading startup 1.4.0: 2.0 KiB at 512 B/s, cap 500.0 KiB/s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(download_text("startup", "1.4.0", c.have, c.resumed, c.took, c.cap), c.line);
  }
}

// With the content's size known: done of total in the total's unit (MiB is 2^20 bytes), the
// rate and the time left at it.
TEST(DownloadText, TheSizeKnownGivesDoneOfTotalAndTheTimeLeft) {
  constexpr std::uint64_t MIB = 1024 * 1024;
  struct Case {
    std::uint64_t have;
    std::uint64_t resumed;
    std::uint64_t total;
    std::chrono::steady_clock::duration took;
    std::optional<std::uint64_t> cap;
    const char* line;
  };
  const Case cases[] = {
      {12 * MIB, 0, 30 * MIB, seconds(6), std::nullopt,
       "downloading startup 1.5.0: 12.0 of 30.0 MiB, 2.0 MiB/s, about 9 s left"},
      {12 * MIB, 4 * MIB, 30 * MIB, seconds(4), MIB,
       "downloading startup 1.5.0: 12.0 of 30.0 MiB (4.0 MiB resumed), 2.0 MiB/s, about 9 s "
       "left, cap 1.0 MiB/s"},
      // Nothing fresh yet: no rate to tell the time left by.
      {3 * MIB, 3 * MIB, 30 * MIB, seconds(1), std::nullopt,
       "downloading startup 1.5.0: 3.0 of 30.0 MiB (3.0 MiB resumed), 0 B/s"},
      {512 * MIB, 0, 2048 * MIB, seconds(1), std::nullopt,
       "downloading startup 1.5.0: 0.5 of 2.0 GiB, 512.0 MiB/s, about 3 s left"},
      {100, 0, 900, seconds(1), std::nullopt,
       "downloading startup 1.5.0: 100 of 900 B, 100 B/s, about 8 s left"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(download_text("startup", "1.5.0", c.have, c.resumed, c.total, c.took, c.cap), c.line);
  }
  EXPECT_EQ(download_text("startup", "1.5.0", 5 * MIB, 0, std::nullopt, seconds(5), std::nullopt),
            "downloading startup 1.5.0: 5.0 MiB at 1.0 MiB/s");
}

// A long step where no line is drawn in place: a line of its own at 30 s, then at most every
// 30 s however often the step offers one; a step shorter than that logs nothing.
TEST(Activity, LogsALineAtMostEveryThirtySeconds) {
  RecordingStatus status;
  FakeClock clock;
  {
    Activity activity(status, clock);
    int offered = 0;
    for (int tenth = 0; tenth <= 950; ++tenth) {  // 95 s, offered every 100 ms
      activity.update([&](std::chrono::steady_clock::duration took) {
        return fmt::format("{} s", std::chrono::duration_cast<seconds>(took).count());
      });
      ++offered;
      clock.advance(milliseconds(100));
    }
    EXPECT_EQ(offered, 951);
  }
  EXPECT_EQ(status.logged, (std::vector<std::string>{"30 s", "60 s", "90 s"}));
  EXPECT_FALSE(status.lines.empty());
  EXPECT_EQ(status.lines.back(), "<clear>");

  RecordingStatus quick;
  {
    Activity activity(quick, clock);
    for (int tenth = 0; tenth < 290; ++tenth) {
      activity.update([](std::chrono::steady_clock::duration) { return std::string("x"); });
      clock.advance(milliseconds(100));
    }
  }
  EXPECT_TRUE(quick.logged.empty());
}

}  // namespace
}  // namespace kestrun::deploy
