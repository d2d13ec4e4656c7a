// The download's status line: what it has, what was resumed, its own rate and the cap.
#include "deploy/status.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kestrun::deploy
