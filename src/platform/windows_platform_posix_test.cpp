// The system folder from SystemRoot, and the local hour against the C library's.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <ctime>

#include "platform/windows_platform.h"
#include "util/text.h"

namespace kestrun::platform {
namespace {

// Sets SystemRoot to a series of values and compares the path from system_tool(), then compares
// local_hour() with localtime_r. Unset, empty and invalid UTF-8 values must all give C:\Windows.
// The variable belongs to the whole process, so the test puts it back at the end.
TEST(SystemTool, FromSystemRootElseCWindows) {
  const char* saved = std::getenv("SystemRoot");
  // Copied because setenv and unsetenv may invalidate the pointer from getenv.
  std::string keep = saved ? saved : "";
  struct Case {
    const char* value;
    std::string tool;
  } cases[] = {
      {nullptr, "C:\\Windows\\System32\\icacls.exe"},
      {"D:\\Win", "D:\\Win\\System32\\icacls.exe"},
      {"", "C:\\Windows\\System32\\icacls.exe"},
      {"bad\xff", "C:\\Windows\\System32\\icacls.exe"},
  };
  for (const auto& c : cases) {
    if (c.value) {
      setenv("SystemRoot", c.value, 1);
    } else {
      unsetenv("SystemRoot");
    }
    EXPECT_EQ(display(system_tool("icacls.exe")), c.tool) << (c.value ? c.value : "(unset)");
  }
  if (saved) {
    setenv("SystemRoot", keep.c_str(), 1);
  } else {
    unsetenv("SystemRoot");
  }
}

TEST(LocalHour, MatchesTheLocalClock) {
  // The clock is read on both sides of the call, so a run from 13:59:59 to 14:00:00 may answer 13
  // or 14.
  std::time_t before = std::time(nullptr);
  auto hour = Windows().local_hour();
  std::time_t after = std::time(nullptr);
  ASSERT_TRUE(hour);
  std::tm a{}, b{};
  localtime_r(&before, &a);
  localtime_r(&after, &b);
  EXPECT_TRUE(*hour == a.tm_hour || *hour == b.tm_hour) << *hour;
}

}  // namespace
}  // namespace kestrun::platform
