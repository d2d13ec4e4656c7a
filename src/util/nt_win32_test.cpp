// The handle walk's primitives under Wine: relative opens, renames and deletes on held folders,
// links seen on the way, and paths past 260 characters.
#include "util/nt_win32.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testing/files.h"
#include "testing/temp_dir.h"
#include "util/text.h"

namespace kestrun::nt {
namespace {

namespace fs = std::filesystem;

TEST(NtWalk, OpensCreatesRenamesAndDeletesRelativeToHeldFolders) {
  TempDir dir;
  fs::create_directories(dir.path() / "a" / "b");
  auto a = open_folder(dir.path() / "a");
  ASSERT_TRUE(a) << a.error().message();
  auto made = open_at(a->handle.get(), L"new.txt", dir.path() / "a" / "new.txt",
                      GENERIC_WRITE | DELETE, SHARE_PINNED, FILE_CREATE, FILE_NON_DIRECTORY_FILE);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_FALSE(made->link);
  EXPECT_FALSE(made->folder());
  auto b = open_folder(dir.path() / "a" / "b");
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_TRUE(rename(made->handle.get(), b->handle.get(), L"moved.txt", false));
  made->handle.close();
  EXPECT_TRUE(fs::exists(dir.path() / "a" / "b" / "moved.txt"));
  auto listed = list(b->handle.get());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, L"moved.txt");
  auto again = open_at(b->handle.get(), L"moved.txt", dir.path() / "a" / "b" / "moved.txt", DELETE,
                       SHARE_ALL, FILE_OPEN, 0);
  ASSERT_TRUE(again);
  ASSERT_TRUE(delete_entry(again->handle.get()));
  again->handle.close();
  EXPECT_FALSE(fs::exists(dir.path() / "a" / "b" / "moved.txt"));
  auto missing = open_folder(dir.path() / "a" / "none" / "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found);
}

TEST(NtWalk, APinnedFolderCannotBeRenamed) {
  TempDir dir;
  fs::create_directories(dir.path() / "pinned");
  auto pinned = open_folder(dir.path() / "pinned");
  ASSERT_TRUE(pinned);
  std::error_code ec;
  fs::rename(dir.path() / "pinned", dir.path() / "elsewhere", ec);
  EXPECT_TRUE(ec);
  pinned->handle.close();
  fs::rename(dir.path() / "pinned", dir.path() / "elsewhere", ec);
  EXPECT_FALSE(ec);
}

TEST(NtWalk, ALinkOnTheWayOrInAListingIsSeen) {
  const char* named = std::getenv("KESTRUN_LINK_FIXTURE");
  if (named == nullptr || *named == '\0') GTEST_SKIP() << "no links: they come from ctest";
  const fs::path links = path_from_utf8(named);
  auto through = open_folder(links / "probe" / "folder_link" / "sub");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().message(), display(links / "probe" / "folder_link") + " is a link");
  auto at = open_folder(links / "probe" / "folder_link");
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error().text, "is a link");
  auto probe = open_folder(links / "probe");
  ASSERT_TRUE(probe);
  auto listed = list(probe->handle.get());
  ASSERT_TRUE(listed);
  bool saw_link = false;
  for (const Listed& entry : *listed) {
    if (entry.name == L"folder_link") saw_link = entry.link();
    if (entry.name == L"sub") {
      EXPECT_TRUE(entry.folder());
    }
  }
  EXPECT_TRUE(saw_link);
}

TEST(NtWalk, PathsPastTwoHundredSixtyCharacters) {
  TempDir dir;
  fs::path deep = dir.path();
  std::wstring part(40, L'd');
  for (int i = 0; i < 8; ++i) deep /= part;
  ASSERT_GT(deep.wstring().size(), 300u);
  ASSERT_TRUE(CreateDirectoryW(long_form(dir.path() / part).c_str(), nullptr));
  fs::path made = dir.path() / part;
  for (int i = 1; i < 8; ++i) {
    made /= part;
    ASSERT_TRUE(CreateDirectoryW(long_form(made).c_str(), nullptr)) << GetLastError();
  }
  auto held = hold_parent(deep / L"f.txt");
  ASSERT_TRUE(held) << held.error().message();
  auto file = open_at(held->folder.handle.get(), held->name, held->path, GENERIC_WRITE | DELETE,
                      SHARE_ALL, FILE_CREATE, FILE_NON_DIRECTORY_FILE);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(delete_entry(file->handle.get()));
}

}  // namespace
}  // namespace kestrun::nt
