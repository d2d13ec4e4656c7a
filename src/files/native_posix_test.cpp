// Tree removal on POSIX when a folder in the tree cannot be opened: the error names that folder.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>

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

// Files of every size come through the tree copy whole, byte for byte, on one file system (where
// the kernel copies them) and from a memory file system onto the disk (where a kernel may refuse
// that and the copy goes through the buffer instead).
TEST(NativeCopyTreePosix, EveryFileOfEverySizeArrivesWhole) {
  std::mt19937_64 rng(7);
  auto bytes = [&](std::size_t n) {
    std::string text(n, '\0');
    for (char& c : text) c = static_cast<char>(rng());
    return text;
  };
  const std::size_t sizes[] = {0, 1, 4095, 64 * 1024, (1 << 20) + 7, (3 << 20) + 1};
  TempDir target;
  std::vector<fs::path> sources = {target.path() / "from"};
  if (fs::is_directory("/dev/shm")) {
    sources.push_back(fs::path("/dev/shm") / ("kestrun-" + target.path().filename().string()));
  }
  for (const fs::path& from : sources) {
    std::vector<std::pair<fs::path, std::string>> files;
    for (std::size_t size : sizes) {
      files.emplace_back(from / "data" / ("f" + std::to_string(size)), bytes(size));
      testing_files::put(files.back().first, files.back().second);
    }
    const fs::path to = target.path() / ("to-" + std::to_string(&from - sources.data()));
    auto left = native::copy_tree(from, to, {});
    ASSERT_TRUE(left) << left.error().message();
    EXPECT_TRUE(left->empty());
    for (const auto& [file, text] : files) {
      const fs::path copy = to / file.lexically_relative(from);
      EXPECT_EQ(testing_files::read(copy), text) << display(copy);
    }
    if (from.parent_path() == "/dev/shm") fs::remove_all(from);
  }
}

}  // namespace
}  // namespace kestrun::files
