// Messages of failed file operations: the path as UTF-8, then the reason.
#include "util/path_error.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "util/file.h"
#include "util/text.h"

namespace kestrun {
namespace {

TEST(PathError, PathAsUtf8ThenReason) {
  auto path = path_from_utf8("dir/caf\xc3\xa9.txt");
  EXPECT_EQ(path_error(path, "gone"), "dir/caf\xc3\xa9.txt: gone");
  EXPECT_EQ(OsError{"Access is denied. (os error 5)"}.at(path).message(),
            "dir/caf\xc3\xa9.txt: Access is denied. (os error 5)");

  TempDir dir;
  std::error_code ec;
  (void)std::filesystem::file_size(dir.path() / "missing", ec);
  ASSERT_TRUE(ec);
  EXPECT_EQ(os_error(ec).at(dir.path() / "missing").message(),
            display(dir.path() / "missing") + ": " + error_text(ec));
}

}  // namespace
}  // namespace kestrun
