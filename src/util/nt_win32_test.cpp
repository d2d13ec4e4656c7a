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

// Every rename by handle is written through: the handles the file code renames through ask for it
// when they are opened (as MoveFileExW's MOVEFILE_WRITE_THROUGH opens its source), and a handle
// opened without it is still renamed (put in that mode, or its new folder flushed after).
TEST(NtWalk, RenamesAreWrittenThrough) {
  TempDir dir;
  fs::create_directories(dir.path() / "a" / "b");
  testing_files::write(dir.path() / "a" / "file.txt", "x");
  auto source = open_to_rename(dir.path() / "a" / "file.txt");
  ASSERT_TRUE(source) << source.error().message();
  EXPECT_EQ(writes_through(source->entry.handle.get()), true);
  auto a = open_folder(dir.path() / "a");
  ASSERT_TRUE(a) << a.error().message();
  auto temp = create_to_replace(a->handle.get(), L"new.tmp", dir.path() / "a" / "new.tmp");
  ASSERT_TRUE(temp) << temp.error().message();
  EXPECT_EQ(writes_through(temp->handle.get()), true);
  auto plain = open_at(a->handle.get(), L"plain.txt", dir.path() / "a" / "plain.txt",
                       GENERIC_WRITE | DELETE, SHARE_ALL, FILE_CREATE, FILE_NON_DIRECTORY_FILE);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(writes_through(plain->handle.get()), false);

  auto b = open_folder(dir.path() / "a" / "b");
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_TRUE(rename(source->entry.handle.get(), b->handle.get(), L"moved.txt", false));
  auto renamed = rename(plain->handle.get(), b->handle.get(), L"plain.txt", false);
  ASSERT_TRUE(renamed) << renamed.error().message();
  source->entry.handle.close();
  plain->handle.close();
  temp->handle.close();
  EXPECT_EQ(testing_files::read(dir.path() / "a" / "b" / "moved.txt"), "x");
  EXPECT_TRUE(fs::exists(dir.path() / "a" / "b" / "plain.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "a" / "file.txt"));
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

// Only a name surrogate leads elsewhere (IsReparseTagNameSurrogate: bit 29 of the tag); every
// other reparse point is the file or folder it looks like, and its data is read through as_data.
// Wine shows a Unix symbolic link as a reparse point with tag 0, which is a link too. Wine has no
// other reparse points, so the rule is tested as data.
TEST(NtTags, OnlyNameSurrogatesAreLinks) {
  const DWORD FOLDER = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  const DWORD FILE = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT;
  const struct {
    const char* what;
    DWORD attributes;
    DWORD tag;
    bool link;
  } cases[] = {
      {"junction (mount point)", FOLDER, 0xA0000003u, true},
      {"symbolic link to a folder", FOLDER, 0xA000000Cu, true},
      {"symbolic link to a file", FILE, 0xA000000Cu, true},
      {"WSL symbolic link", FILE, 0xA000001Du, true},
      {"Wine's Unix symbolic link", FOLDER, 0, true},
      {"cloud placeholder file", FILE, 0x9000001Au, false},
      {"cloud placeholder folder", FOLDER, 0x9000701Au, false},
      {"compressed (WOF) file", FILE, 0x80000017u, false},
      {"deduplicated file", FILE, 0x80000013u, false},
      {"app execution alias", FILE, 0x8000001Bu, false},
      {"plain file", FILE_ATTRIBUTE_ARCHIVE, 0, false},
      {"plain folder", FILE_ATTRIBUTE_DIRECTORY, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(listed_as_link(c.attributes, c.tag), c.link);
    const Listed listed{L"x", c.attributes, c.tag};
    EXPECT_EQ(listed.link(), c.link);
    EXPECT_EQ(listed.folder(), !c.link && (c.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
    if (c.tag != 0) {
      // Opened as itself: the handle's own tag decides; data is what is not a link.
      Opened opened;
      opened.attributes = c.attributes;
      opened.tag = c.tag;
      opened.link = name_surrogate(c.tag);
      EXPECT_EQ(opened.link, c.link);
      EXPECT_EQ(opened.data_reparse(), !c.link);
      EXPECT_EQ(opened.folder(), !c.link && (c.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
    }
  }
}

// The cached chain: every folder of it pinned while cached, let go of for this process's own
// renames, and a lease outliving the cache's hold.
TEST(NtChain, CachedFoldersArePinnedUntilLetGo) {
  TempDir dir;
  const fs::path a = dir.path() / "a";
  fs::create_directories(a / "b" / "c");
  auto held = pin_folder(a / "b" / "c");
  ASSERT_TRUE(held) << held.error().message();
  held = pin_folder(a / "b" / "c");  // again, from the cache
  ASSERT_TRUE(held) << held.error().message();
  std::error_code ec;
  for (const fs::path& folder : {a, a / "b", a / "b" / "c"}) {
    fs::rename(folder, dir.path() / "elsewhere", ec);
    EXPECT_TRUE(ec) << display(folder) << " was renamed while cached";
  }
  // Let go of b and below (the names in any case): a stays pinned, and c stays open for the
  // lease taken on it.
  let_go(dir.path() / "A" / "B");
  auto listed = list(held->get());
  EXPECT_TRUE(listed) << listed.error().message();
  held = std::unexpected(OsError{});
  fs::rename(a / "b", a / "b2", ec);
  EXPECT_FALSE(ec) << ec.message();
  fs::rename(a, dir.path() / "a2", ec);
  EXPECT_TRUE(ec) << "a is still cached";

  // Resolved again through the cache: the renamed folder is not found under its old name.
  auto old = pin_folder(a / "b" / "c");
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().not_found);
  auto moved = pin_parent(a / "b2" / "c" / "file.txt");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->name, L"file.txt");
  EXPECT_EQ(moved->folder.path, a / "b2" / "c");

  let_go_all();
  moved = std::unexpected(OsError{});
  fs::rename(a, dir.path() / "a2", ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace kestrun::nt
