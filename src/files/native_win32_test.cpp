// The Windows file code through handles: a tree removal that meets a file another program holds,
// paths past 260 characters through every operation, and nothing done through a link on the way.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "files/file_ops.h"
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

// Without the \\?\ form the system would not find these: every operation hands it whole.
TEST(NativeLongPaths, APathOfThreeHundredCharactersIsLikeAnyOther) {
  TempDir dir;
  FileOps& ops = real_file_ops();
  const fs::path top = dir.path() / "app";
  fs::path deep = top;
  while (deep.wstring().size() < 300) deep /= std::wstring(40, L'd');
  const fs::path file = deep / "site.py";
  ASSERT_GT(file.wstring().size(), 300u);

  ASSERT_TRUE(ops.create_directories(deep));
  ASSERT_TRUE(write_whole(ops, file, "print('deep')"));
  auto st = ops.status(file);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->kind, Kind::File);
  EXPECT_EQ(st->size, 13u);
  auto text = ops.read(file);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "print('deep')");

  ASSERT_TRUE(ops.copy(file, deep / "copy.py"));
  ASSERT_TRUE(ops.rename(deep / "copy.py", deep / "moved.py"));
  auto listed = ops.list(deep);
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<fs::path> names;
  for (const DirEntry& e : *listed) names.push_back(e.path.filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<fs::path>{"moved.py", "site.py"}));

  auto copied = ops.copy_tree(top, dir.path() / "release");
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_TRUE(copied->empty());
  const fs::path copy = dir.path() / "release" / file.lexically_relative(top);
  auto again = ops.read(copy);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, "print('deep')");

  for (const fs::path& tree : {top, dir.path() / "release"}) {
    auto removed = ops.remove_tree(tree);
    ASSERT_TRUE(removed) << removed.error().message();
    auto gone = ops.status(tree);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->kind, Kind::Missing);
  }
}

// Every operation resolves its whole path through handles: a link anywhere on the way is
// refused with its name, and nothing is read, written, made, moved or deleted where it leads.
TEST(NativeThroughLinks, NothingIsDoneThroughALinkOnTheWay) {
  const char* named = std::getenv("KESTRUN_LINK_FIXTURE");
  if (named == nullptr || *named == '\0') GTEST_SKIP() << "no links: they come from ctest";
  const fs::path root = path_from_utf8(named);
  const fs::path link = root / "probe" / "folder_link";
  const fs::path inside = link / "a.txt";
  const std::string refused = display(link) + " is a link";
  FileOps& ops = real_file_ops();
  TempDir dir;
  testing_files::put(dir.path() / "mine.txt", "mine");

  auto check = [&](const char* what, const OsError& error) {
    SCOPED_TRACE(what);
    EXPECT_EQ(error.text, refused);
    EXPECT_FALSE(error.not_found);
  };
  auto st = ops.status(inside);
  ASSERT_FALSE(st) << "status went through the link";
  check("status", st.error());
  check("read", ops.read(inside).error());
  check("open", ops.open(inside).error());
  check("open_pinned", ops.open_pinned(inside).error());
  check("create", ops.create(link / "new.txt").error());
  check("create_new", ops.create_new(link / "new.txt").error());
  check("create_directories", ops.create_directories(link / "made").error());
  check("list", ops.list(link / "sub").error());
  check("remove", ops.remove(inside).error());
  check("remove_tree", ops.remove_tree(link / "sub").error());
  check("rename from", ops.rename(inside, dir.path() / "taken.txt").error());
  check("rename to", ops.rename(dir.path() / "mine.txt", link / "mine.txt").error());
  check("copy from", ops.copy(inside, dir.path() / "copied.txt").error());
  check("copy to", ops.copy(dir.path() / "mine.txt", link / "mine.txt").error());
  check("replace", ops.replace(link / "a.txt", link / "a.txt.tmp", "x").error());
  check("touch", ops.touch(inside, std::chrono::system_clock::now()).error());
  check("flush_tree", ops.flush_tree(link / "sub").error());
  check("File::open_read", File::open_read(inside).error());
  check("File::create", File::create(link / "new.txt").error());

  EXPECT_EQ(testing_files::read(root / "outside" / "a.txt"), "a");
  EXPECT_EQ(testing_files::read(root / "outside" / "sub" / "b.txt"), "b");
  for (const char* made : {"new.txt", "made", "mine.txt", "a.txt.tmp"}) {
    EXPECT_FALSE(fs::exists(root / "outside" / made)) << made;
  }
  EXPECT_EQ(testing_files::read(dir.path() / "mine.txt"), "mine");
  EXPECT_FALSE(fs::exists(dir.path() / "taken.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "copied.txt"));
}

// Wine opens what a link points to whatever is asked, so a link cannot be moved as itself there:
// the rename is refused naming it, and neither the link nor what it points to moves.
TEST(NativeThroughLinks, ALinkIsMovedAsItselfOrNotAtAll) {
  const char* named = std::getenv("KESTRUN_LINK_FIXTURE");
  if (named == nullptr || *named == '\0') GTEST_SKIP() << "no links: they come from ctest";
  const fs::path root = path_from_utf8(named);
  const fs::path link = root / "loose" / "folder_link";
  auto moved = real_file_ops().rename(link, root / "loose" / "moved_link");
  ASSERT_FALSE(moved) << "Wine has no handle on a link itself";
  EXPECT_EQ(moved.error().text, "is a link");
  auto st = native::status(link);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->kind, Kind::Link);
  EXPECT_FALSE(fs::exists(root / "loose" / "moved_link"));
  EXPECT_EQ(testing_files::read(root / "outside" / "a.txt"), "a");
}

}  // namespace
}  // namespace kestrun::files
