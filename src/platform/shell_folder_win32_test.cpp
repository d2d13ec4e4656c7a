// The shell's Desktop of a profile the system lists, as the registry of a Wine prefix holds it
// (its one user's "User Shell Folders" say %USERPROFILE%\Desktop).
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/shell_folder.h"
#include "util/text.h"

namespace kestrun::platform {
namespace {

TEST(ShellDesktop, TheListedUsersSettingElseNothing) {
  const char* home = std::getenv("USERPROFILE");
  ASSERT_TRUE(home != nullptr && *home != '\0');
  const auto profile = path_from_utf8(home);
  const auto desktop = shell_desktop(profile / "Desktop");
  ASSERT_TRUE(desktop);
  EXPECT_EQ(ascii_lower(display(*desktop)), ascii_lower(display(profile / "Desktop")));
  EXPECT_FALSE(shell_desktop(profile / "Documents"));
  EXPECT_FALSE(shell_desktop(path_from_utf8("C:\\Users\\nobody-listed\\Desktop")));
}

}  // namespace
}  // namespace kestrun::platform
