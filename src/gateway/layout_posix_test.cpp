// Listing the gateway's data folder when its entries cannot all be looked at: every name is listed,
// by the folder listing, the files seam and the gateway's database lookup alike.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "files/file_ops.h"
#include "gateway/layout.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "util/file.h"

namespace kestrun {
namespace {

namespace fs = std::filesystem;

TEST(FileListPosix, EntriesWhoseStatusCannotBeReadAreListed) {
  TempDir dir;
  const fs::path folder = dir.path() / "gateway";
  fs::create_directories(folder / "closed");
  testing_files::write(folder / "unreadable", "x");
  ::chmod((folder / "unreadable").c_str(), 0);
  ::chmod((folder / "closed").c_str(), 0);
  fs::create_symlink(folder / "gone", folder / "gateway.sqlite-wal");  // dangling
  fs::create_symlink(folder / "loop", folder / "loop");                // its status loops
  fs::create_symlink(folder / "loop", folder / "gateway.sqlite-shm");

  std::vector<fs::path> all = {folder / "closed", folder / "gateway.sqlite-shm",
                               folder / "gateway.sqlite-wal", folder / "loop",
                               folder / "unreadable"};
  auto listed = list_folder(folder);
  ASSERT_TRUE(listed) << listed.error().text;
  std::sort(listed->begin(), listed->end());
  EXPECT_EQ(*listed, all);

  auto through_ops = files::real_file_ops().list(folder);
  ASSERT_TRUE(through_ops);
  std::vector<fs::path> paths;
  for (const files::DirEntry& entry : *through_ops) paths.push_back(entry.path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, all);

  auto database = gateway::database_files(files::real_file_ops(), folder);
  std::sort(database.begin(), database.end());
  EXPECT_EQ(database, (std::vector<fs::path>{all[1], all[2]}));
  EXPECT_TRUE(gateway::has_data(files::real_file_ops(), folder));

  ::chmod((folder / "closed").c_str(), 0700);
}

}  // namespace
}  // namespace kestrun
