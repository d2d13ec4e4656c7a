// Change points: each primitive that changes a file announces it first, with the path, before
// anything on the disk has changed.
#include "util/change_point.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/temp_dir.h"
#include "util/file.h"

namespace kestrun {
namespace {

namespace fs = std::filesystem;
using testing_files::read;
using testing_files::write;

// What the hook saw: "{kind} {file name} {what the target held then}".
std::vector<std::string> seen;
fs::path watched;

void record(std::string_view kind, const fs::path& what) {
  std::error_code ec;
  const std::string held = fs::exists(watched, ec) ? read(watched) : "-";
  seen.push_back(std::string(kind) + " " + what.filename().string() + " " + held);
}

struct Hooked {
  explicit Hooked(fs::path target) {
    seen.clear();
    watched = std::move(target);
    set_change_hook(record);
  }
  ~Hooked() { set_change_hook(nullptr); }
};

TEST(ChangePoint, EachFileChangeIsAnnouncedBeforeItHappens) {
  TempDir dir;
  const fs::path target = dir.path() / "installed.json";
  const fs::path temp = dir.path() / "installed.json.tmp";
  write(target, "old");
  {
    Hooked hooked(target);
    ASSERT_TRUE(replace_file(target, temp, "new"));
    ASSERT_TRUE(copy_file_synced(target, dir.path() / "copy"));
    ASSERT_TRUE(File::create_new(dir.path() / "lock"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"create installed.json.tmp old",
                                            "rename installed.json old",
                                            "create copy new", "create lock new"}));
  // Without a hook nothing is told.
  seen.clear();
  ASSERT_TRUE(replace_file(target, temp, "newer"));
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace kestrun
