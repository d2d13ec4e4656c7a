// Tree removal on Windows when a file in the tree is held open by another program: the error
// names that file with the system's reason, and the file is kept.
#include <gtest/gtest.h>
#include <windows.h>

#include "files/native.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "util/text.h"

namespace kestrun::files {
namespace {

namespace fs = std::filesystem;

TEST(NativeRemoveTreeWin32, NamesTheFileItCouldNotRemove) {
  TempDir dir;
  const fs::path app = dir.path() / "app";
  const fs::path held = app / "lib" / "held.dll";
  testing_files::put(held, "in use");
  testing_files::put(app / "lib" / "other.txt", "x");
  // Opened the way a running program holds its files: others may read, not delete.
  HANDLE h = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto removed = native::remove_tree(app);
  auto single = native::remove(held);
  CloseHandle(h);

  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().path, held);
  EXPECT_TRUE(removed.error().text.ends_with("(os error 32)")) << removed.error().text;
  ASSERT_FALSE(single);
  EXPECT_TRUE(single.error().text.ends_with("(os error 32)")) << single.error().text;
  EXPECT_EQ(testing_files::read(held), "in use");
  ASSERT_TRUE(native::remove_tree(app));
  EXPECT_FALSE(fs::exists(app));
}

}  // namespace
}  // namespace kestrun::files
