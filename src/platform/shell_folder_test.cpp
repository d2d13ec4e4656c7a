// A Desktop setting taken only where it leads into the till user's profile.
#include "platform/shell_folder.h"

#include <gtest/gtest.h>

#include "util/text.h"

namespace kestrun::platform {
namespace {

// Runs a table of setting texts through desktop_in_profile against one fixed profile and checks
// each result either for refusal or for the exact path text.
TEST(DesktopInProfile, OnlyAFolderInsideTheProfileIsTaken) {
  // This splits into "c:", "Users" and "wintec", so an accepted text must resolve to at least four
  // elements; "%USERPROFILE%\\" stops at three and is refused.
  const auto profile = path_from_utf8("C:\\Users\\wintec");
  const std::string none;
  // Whole elements are compared after ".." is resolved: "..\\wintec" comes back into the profile,
  // while "wintec2" fails although it begins with the same letters.
  const std::pair<const char*, std::string> cases[] = {
      {"%USERPROFILE%\\Desktop", "C:\\Users\\wintec\\Desktop"},
      {"%userprofile%\\OneDrive\\Desktop", "C:\\Users\\wintec\\OneDrive\\Desktop"},
      {"C:\\Users\\wintec\\Desktop", "C:\\Users\\wintec\\Desktop"},
      {"c:\\users\\WINTEC\\Schreibtisch", "C:\\users\\WINTEC\\Schreibtisch"},
      {"C:/Users/wintec//Desktop\\", "C:\\Users\\wintec\\Desktop"},
      {"%USERPROFILE%\\.\\x\\..\\Desktop", "C:\\Users\\wintec\\Desktop"},
      {"%USERPROFILE%\\..\\wintec\\Desktop", "C:\\Users\\wintec\\Desktop"},
      // Elsewhere, or not a plain path of this drive: the fixed Desktop is used.
      {"C:\\Windows\\System32", none},
      {"%USERPROFILE%\\..\\admin\\Desktop", none},
      {"%USERPROFILE%\\..\\..\\..\\Windows", none},
      {"%USERPROFILE%", none},
      {"%USERPROFILE%\\", none},
      {"C:\\Users\\wintec2\\Desktop", none},
      {"D:\\Users\\wintec\\Desktop", none},
      {"%OneDrive%\\Desktop", none},
      {"%USERPROFILE%\\%TEMP%", none},
      {"\\\\server\\share\\Desktop", none},
      {"\\\\?\\C:\\Users\\wintec\\Desktop", none},
      {"\\??\\C:\\Users\\wintec\\Desktop", none},
      {"Desktop", none},
      {"C:Desktop", none},
      {"", none},
      {"%USERPROFILE%\\Desktop:stream", none},
      {"%USERPROFILE%\\Desktop.", none},
      {"%USERPROFILE%\\Desktop \\x", none},
      {"%USERPROFILE%\\Desk\ttop", none},
      {"%USERPROFILE%\\Desk*", none},
  };
  for (const auto& [value, want] : cases) {
    const auto got = desktop_in_profile(profile, value);
    if (want.empty()) {
      // The message is evaluated only when the expectation fails, so got holds a path when it is
      // dereferenced.
      EXPECT_FALSE(got) << value << " gave " << display(*got);
    } else {
      ASSERT_TRUE(got) << value;
      // The comparison is case-sensitive: only the drive letter is capitalised, the other elements
      // keep the setting's own spelling.
      EXPECT_EQ(display(*got), want) << value;
    }
  }
}

}  // namespace
}  // namespace kestrun::platform
