// Tree removal on POSIX when a folder in the tree cannot be opened: the error names that folder.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

#include "files/native.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "util/posix_error.h"
#include "util/text.h"

namespace kestrun::files {
namespace {

namespace fs = std::filesystem;

// The descriptors this process has open now.
int open_descriptors() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count - 1;  // the iterator's own
}

// The tests run as root, whom no permission stops; the number of open descriptors is limited
// for root too, and the walk holds one for each folder it is inside.
TEST(NativeRemoveTreePosix, NamesTheFolderItCouldNotOpen) {
  TempDir dir;
  const fs::path app = dir.path() / "app";
  fs::path deepest = app;
  for (int i = 0; i < 30; ++i) deepest /= "d";
  testing_files::put(deepest / "file.txt", "x");

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>(open_descriptors() + 10);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto removed = native::remove_tree(app);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text, posix_error(EMFILE));
  const fs::path named = removed.error().path;
  const auto end = std::mismatch(named.begin(), named.end(), deepest.begin(), deepest.end()).first;
  EXPECT_TRUE(end == named.end() && named != deepest && named != app)
      << display(named) << " is not a folder inside the chain";
  EXPECT_TRUE(fs::is_directory(named)) << display(named);
  EXPECT_EQ(testing_files::read(deepest / "file.txt"), "x");
  // With descriptors to spare the same tree goes.
  ASSERT_TRUE(native::remove_tree(app));
  EXPECT_FALSE(fs::exists(app));
}

}  // namespace
}  // namespace kestrun::files
