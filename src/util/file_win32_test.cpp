// Renaming a file another program holds open: the system's own reason, not a generic one.
#include <windows.h>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/temp_dir.h"
#include "util/file.h"

namespace kestrun {
namespace {

TEST(FileRename, AFileHeldOpenByAnotherProgramGivesTheSystemsReason) {
  TempDir dir;
  const auto held = dir.path() / "payment_gateway.exe";
  testing_files::write(held, "running");
  // Opened the way a backup or a scanner may hold it: others may read but not delete or rename.
  HANDLE h = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The swap's first step: the live file is moved aside as ".old".
  auto moved = rename_path(held, dir.path() / "payment_gateway.exe.old");
  CloseHandle(h);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().text.ends_with("(os error 32)")) << moved.error().text;
  EXPECT_EQ(moved.error().code, 32);  // ERROR_SHARING_VIOLATION, not an errno value
  EXPECT_EQ(moved.error().text.find("Input/output"), std::string::npos) << moved.error().text;
  EXPECT_EQ(testing_files::read(held), "running");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "payment_gateway.exe.old"));
}

}  // namespace
}  // namespace kestrun
