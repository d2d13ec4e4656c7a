// Status, listing and removal that never cross a link, on real files and real links: what status
// sees at each kind of path, listings holding links, and removals that leave what a link points
// to alone.
#include "files/native.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <ostream>

#include "testing/files.h"
#include "testing/temp_dir.h"
#include "util/file.h"
#include "util/text.h"

namespace kestrun::files {

void PrintTo(Kind kind, std::ostream* out) {
  constexpr const char* NAMES[] = {"Missing", "File", "Folder", "Link"};
  *out << NAMES[static_cast<int>(kind)];
}

namespace {

namespace fs = std::filesystem;
using testing_files::put;
using testing_files::read;

// Folders, files and links, the same in both builds:
//   outside/a.txt "a", outside/sub/b.txt "b"   what the links point to; never to be touched
//   probe/plain.txt "p", probe/sub/, probe/folder_link -> outside
//   tree/app/deep/more/folder_link -> outside
//   top_link -> outside
//   loose/folder_link -> outside
// Where links to files can be seen there are also outside.txt "o" and, in probe/, tree/app/deep/
// and loose/, file_link -> outside.txt and dangling -> nowhere.
struct Links {
  fs::path root;
  // Whether links to files and dangling links are seen as links: not through Wine, which shows a
  // link to a file as the file itself and a dangling link not at all.
  bool file_links = true;
  // Whether a link can be removed as a link: not under Wine, which resolves a link before it
  // changes anything through it, so that removing a link to a folder fails while the folder holds
  // anything ("Directory is not empty").
  bool removable = true;

  fs::path outside() const { return root / "outside"; }
  void expect_outside_untouched() const {
    EXPECT_EQ(read(outside() / "a.txt"), "a");
    EXPECT_EQ(read(outside() / "sub" / "b.txt"), "b");
    if (file_links) {
      EXPECT_EQ(read(root / "outside.txt"), "o");
    }
  }
};

// The links for a test. The host build makes them in `dir`. A Windows program under Wine cannot
// make one (CreateSymbolicLinkW succeeds and makes nothing), so for the Windows build ctest's
// native_links fixture makes them afresh from the Linux side before each run and names their
// folder in KESTRUN_LINK_FIXTURE (src/CMakeLists.txt); without it there are none.
std::optional<Links> links_in(const TempDir& dir) {
#ifdef _WIN32
  (void)dir;
  const char* named = std::getenv("KESTRUN_LINK_FIXTURE");
  if (named == nullptr || *named == '\0') return std::nullopt;
  return Links{path_from_utf8(named), false, false};
#else
  const fs::path root = dir.path() / "links";
  put(root / "outside" / "a.txt", "a");
  put(root / "outside" / "sub" / "b.txt", "b");
  put(root / "outside.txt", "o");
  put(root / "probe" / "plain.txt", "p");
  fs::create_directories(root / "probe" / "sub");
  fs::create_directories(root / "tree" / "app" / "deep" / "more");
  fs::create_directories(root / "loose");
  for (const char* link :
       {"probe/folder_link", "tree/app/deep/more/folder_link", "top_link", "loose/folder_link"}) {
    fs::create_directory_symlink(root / "outside", root / link);
  }
  for (const char* folder : {"probe", "tree/app/deep", "loose"}) {
    fs::create_symlink(root / "outside.txt", root / folder / "file_link");
    fs::create_symlink(root / "nowhere", root / folder / "dangling");
  }
  return Links{root};
#endif
}

const char* const NO_LINKS = "no links to test with: the Windows tests take theirs from ctest";

TEST(NativeStatus, SeesThePathItself) {
  TempDir dir;
  const fs::path file = dir.path() / "file.txt";
  const fs::path locked = dir.path() / "locked.txt";
  const fs::path folder = dir.path() / "folder";
  put(file, "hello");
  put(locked, "kept");
  fs::permissions(locked, fs::perms::owner_write, fs::perm_options::remove);
  fs::create_directories(folder);
  struct Case {
    fs::path path;
    Kind kind;
    std::uint64_t size = 0;
    bool read_only = false;
  };
  std::vector<Case> cases = {
      {dir.path() / "missing", Kind::Missing},
      {dir.path() / "missing" / "below", Kind::Missing},
      {file / "below", Kind::Missing},
      {file, Kind::File, 5},
      {locked, Kind::File, 4, true},
      {folder, Kind::Folder},
      {folder / "", Kind::Folder},
  };
  auto links = links_in(dir);
  if (links) {
    const fs::path probe = links->root / "probe";
    cases.push_back({probe / "folder_link", Kind::Link});
    // A trailing separator would name what the link points to; the link is meant.
    cases.push_back({probe / "folder_link" / "", Kind::Link});
    if (links->file_links) {
      cases.push_back({probe / "file_link", Kind::Link});
      cases.push_back({probe / "dangling", Kind::Link});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(display(c.path));
    auto st = native::status(c.path);
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_EQ(st->kind, c.kind);
    EXPECT_EQ(st->size, c.size);
    EXPECT_EQ(st->read_only, c.read_only);
  }
  ASSERT_TRUE(native::remove(locked));  // a read-only file would outlive the temporary folder
  if (!links) GTEST_SKIP() << NO_LINKS;
}

TEST(NativeStatus, ModifiedIsTheLastWriteTime) {
  TempDir dir;
  const fs::path file = dir.path() / "file.txt";
  put(file, "x");
  // 2021-03-04 05:06:07.1234567 UTC: a fraction that FILETIME's 100 ns steps hold exactly.
  const auto time = std::chrono::sys_days(std::chrono::year(2021) / 3 / 4) + std::chrono::hours(5) +
                    std::chrono::minutes(6) + std::chrono::seconds(7) +
                    std::chrono::nanoseconds(123456700);
  for (const fs::path& path : {file, dir.path()}) {
    SCOPED_TRACE(display(path));
    ASSERT_TRUE(
        touch_file(path, std::chrono::time_point_cast<std::chrono::system_clock::duration>(time)));
    auto st = native::status(path);
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_EQ(st->modified, time);
  }
}

std::vector<DirEntry> sorted(std::vector<DirEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.path < b.path; });
  return entries;
}

void expect_entries(const std::vector<DirEntry>& got, const std::vector<DirEntry>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].path, want[i].path);
    EXPECT_EQ(got[i].kind, want[i].kind) << display(got[i].path);
  }
}

TEST(NativeList, ListsEntriesWithTheirKinds) {
  TempDir dir;
  const fs::path folder = dir.path() / "folder";
  put(folder / "b.txt", "b");
  put(folder / "sub" / "c.txt", "c");
  fs::create_directories(dir.path() / "empty");
  auto listed = native::list(folder);
  ASSERT_TRUE(listed) << listed.error().text;
  expect_entries(sorted(*listed), {{folder / "b.txt", Kind::File}, {folder / "sub", Kind::Folder}});
  // A trailing separator changes nothing.
  auto again = native::list(folder / "");
  ASSERT_TRUE(again) << again.error().text;
  expect_entries(sorted(*again), {{folder / "b.txt", Kind::File}, {folder / "sub", Kind::Folder}});

  auto empty = native::list(dir.path() / "empty");
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_TRUE(empty->empty());

  auto missing = native::list(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found) << missing.error().text;

  auto file = native::list(folder / "b.txt");
  ASSERT_FALSE(file);
  EXPECT_FALSE(file.error().not_found) << file.error().text;
}

TEST(NativeList, ReportsLinksAsLinksAndListsNoLink) {
  TempDir dir;
  auto links = links_in(dir);
  if (!links) GTEST_SKIP() << NO_LINKS;
  const fs::path probe = links->root / "probe";
  auto listed = native::list(probe);
  ASSERT_TRUE(listed) << listed.error().text;
  std::vector<DirEntry> want = {{probe / "folder_link", Kind::Link},
                                {probe / "plain.txt", Kind::File},
                                {probe / "sub", Kind::Folder}};
  if (links->file_links) {
    want.push_back({probe / "dangling", Kind::Link});
    want.push_back({probe / "file_link", Kind::Link});
  }
  expect_entries(sorted(*listed), sorted(want));

  // Listing a link would show what it points to.
  for (const fs::path& link : {probe / "folder_link", probe / "folder_link" / ""}) {
    SCOPED_TRACE(display(link));
    auto through = native::list(link);
    ASSERT_FALSE(through) << "listed " << through->size() << " entries through the link";
    EXPECT_FALSE(through.error().not_found) << through.error().text;
  }
}

TEST(NativeRemove, RemovesOneFileFolderOrLink) {
  TempDir dir;
  put(dir.path() / "file.txt", "x");
  put(dir.path() / "locked.txt", "x");
  fs::permissions(dir.path() / "locked.txt", fs::perms::owner_write, fs::perm_options::remove);
  fs::create_directories(dir.path() / "empty");
  for (const char* name : {"missing", "file.txt", "locked.txt", "empty", "empty"}) {
    SCOPED_TRACE(name);
    auto removed = native::remove(dir.path() / name);
    ASSERT_TRUE(removed) << removed.error().text;
    EXPECT_FALSE(fs::exists(dir.path() / name));
  }

  put(dir.path() / "full" / "kept.txt", "kept");
  auto full = native::remove(dir.path() / "full");
  ASSERT_FALSE(full);
  EXPECT_FALSE(full.error().not_found) << full.error().text;
  EXPECT_EQ(read(dir.path() / "full" / "kept.txt"), "kept");
}

TEST(NativeRemove, RemovesALinkAndNotWhatItPointsTo) {
  TempDir dir;
  auto links = links_in(dir);
  if (!links) GTEST_SKIP() << NO_LINKS;
  std::vector<fs::path> removable = {links->root / "loose" / "folder_link"};
  if (links->file_links) {
    removable.push_back(links->root / "loose" / "file_link");
    removable.push_back(links->root / "loose" / "dangling");
  }
  for (const fs::path& link : removable) {
    SCOPED_TRACE(display(link));
    auto removed = native::remove(link);
    links->expect_outside_untouched();
    if (links->removable) {
      ASSERT_TRUE(removed) << removed.error().text;
      auto st = native::status(link);
      ASSERT_TRUE(st);
      EXPECT_EQ(st->kind, Kind::Missing);
    } else {
      EXPECT_FALSE(removed);
    }
  }
}

// What a flush can be seen to do: succeed for a folder's tree, links in it included, and refuse
// a folder that is not there, a file, or a link at the folder's place. Whether the bytes reached
// the disk only a power loss would show.
TEST(NativeFlushTree, FlushesATreeAndRefusesWhatIsNotAFolderThere) {
  TempDir dir;
  const fs::path release = dir.path() / "release";
  put(release / "a.txt", "a");
  put(release / "day1" / "b.txt", "b");
  auto flushed = native::flush_tree(release);
  EXPECT_TRUE(flushed) << flushed.error().message();
  auto missing = native::flush_tree(dir.path() / "gone");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found) << missing.error().message();
  EXPECT_EQ(missing.error().path, dir.path() / "gone");
  auto file = native::flush_tree(release / "a.txt");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().path, release / "a.txt");
  EXPECT_EQ(read(release / "day1" / "b.txt"), "b");

  auto links = links_in(dir);
  if (!links) GTEST_SKIP() << NO_LINKS;
  auto with_links = native::flush_tree(links->root / "probe");
  EXPECT_TRUE(with_links) << with_links.error().message();
  auto link = native::flush_tree(links->root / "probe" / "folder_link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().path, links->root / "probe" / "folder_link");
  links->expect_outside_untouched();
}

TEST(NativeRemoveTree, RemovesEverythingUnderThePath) {
  TempDir dir;
  const fs::path app = dir.path() / "app";
  put(app / "a.txt", "a");
  put(app / "lib" / "site" / "deep" / "b.txt", "b");
  put(app / "lib" / "locked.txt", "c");
  fs::permissions(app / "lib" / "locked.txt", fs::perms::owner_write, fs::perm_options::remove);
  fs::create_directories(app / "lib" / "empty");
  put(dir.path() / "beside.txt", "kept");
  put(dir.path() / "lone.txt", "x");
  // Nothing there, a file, a tree, then nothing again.
  for (const char* name : {"missing", "lone.txt", "app", "app"}) {
    SCOPED_TRACE(name);
    auto removed = native::remove_tree(dir.path() / name);
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_FALSE(fs::exists(dir.path() / name));
  }
  EXPECT_EQ(read(dir.path() / "beside.txt"), "kept");
}

TEST(NativeRemoveTree, RemovesLinksInTheTreeAndNotWhatTheyPointTo) {
  TempDir dir;
  auto links = links_in(dir);
  if (!links) GTEST_SKIP() << NO_LINKS;
  const fs::path app = links->root / "tree" / "app";
  put(app / "file.txt", "f");
  put(app / "deep" / "inner.txt", "i");
  put(app / "deep" / "locked.txt", "l");
  fs::permissions(app / "deep" / "locked.txt", fs::perms::owner_write, fs::perm_options::remove);
  auto removed = native::remove_tree(app);
  links->expect_outside_untouched();
  if (links->removable) {
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_FALSE(fs::exists(app));
  } else {
    // The walk reached the link without entering it, and stopped at removing it.
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().path, app / "deep" / "more" / "folder_link");
    EXPECT_FALSE(removed.error().not_found);
  }
}

TEST(NativeRemoveTree, ALinkAtThePathGoesAlone) {
  TempDir dir;
  auto links = links_in(dir);
  if (!links) GTEST_SKIP() << NO_LINKS;
  const fs::path link = links->root / "top_link";
  // With a trailing separator, which names what the link points to: the link is still meant.
  auto removed = native::remove_tree(link / "");
  links->expect_outside_untouched();
  if (links->removable) {
    ASSERT_TRUE(removed) << removed.error().message();
    auto st = native::status(link);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->kind, Kind::Missing);
  } else {
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().path, link);
  }
}

std::vector<LeftOut> sorted(std::vector<LeftOut> left_out) {
  std::sort(left_out.begin(), left_out.end(),
            [](const LeftOut& a, const LeftOut& b) { return a.path < b.path; });
  return left_out;
}

void expect_left_out(const std::vector<LeftOut>& got, const std::vector<LeftOut>& want) {
  const auto a = sorted(got);
  const auto b = sorted(want);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].path, b[i].path);
    EXPECT_EQ(a[i].why, b[i].why) << display(a[i].path);
  }
}

TEST(NativeCopyTree, CopiesFilesAndFoldersReplacingFilesThere) {
  TempDir dir;
  const fs::path from = dir.path() / "from";
  const fs::path to = dir.path() / "deep" / "to";
  const std::string big(3 * 1024 * 1024 + 5, 'b');  // more than one piece of the copy
  put(from / "a.txt", "a");
  put(from / "sub" / "big.bin", big);
  put(from / "sub" / "deeper" / "c.txt", "c");
  fs::create_directories(from / "empty");
  put(to / "a.txt", "an older and much longer text");
  put(to / "kept.txt", "kept");
  auto copied = native::copy_tree(from, to);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_TRUE(copied->empty());
  EXPECT_EQ(read(to / "a.txt"), "a");
  EXPECT_EQ(read(to / "sub" / "big.bin"), big);
  EXPECT_EQ(read(to / "sub" / "deeper" / "c.txt"), "c");
  EXPECT_TRUE(fs::is_directory(to / "empty"));
  EXPECT_EQ(read(to / "kept.txt"), "kept");

  // A file is copied as a file; nothing there fails naming the source.
  auto file = native::copy_tree(from / "a.txt", dir.path() / "single.txt");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(read(dir.path() / "single.txt"), "a");
  auto missing = native::copy_tree(dir.path() / "missing", dir.path() / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found) << missing.error().message();
  EXPECT_EQ(missing.error().path, dir.path() / "missing");
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

TEST(NativeCopyTree, LeavesOutLinksAndNeverWritesThroughOne) {
  TempDir dir;
  auto links = links_in(dir);
  if (!links) GTEST_SKIP() << NO_LINKS;
  const fs::path probe = links->root / "probe";
  const fs::path to = dir.path() / "copy";
  auto copied = native::copy_tree(probe, to);
  ASSERT_TRUE(copied) << copied.error().message();
  std::vector<LeftOut> want = {{probe / "folder_link", "is a link"}};
  if (links->file_links) {
    want.push_back({probe / "file_link", "is a link"});
    want.push_back({probe / "dangling", "is a link"});
  }
  expect_left_out(*copied, want);
  EXPECT_EQ(read(to / "plain.txt"), "p");
  EXPECT_TRUE(fs::is_directory(to / "sub"));
  EXPECT_FALSE(fs::exists(to / "folder_link"));

  // A link at the top is left out whole.
  auto top = native::copy_tree(links->root / "top_link", dir.path() / "top");
  ASSERT_TRUE(top) << top.error().message();
  expect_left_out(*top, {{links->root / "top_link", "is a link"}});
  EXPECT_FALSE(fs::exists(dir.path() / "top"));

  // A link where a folder of the copy is to be made is refused, not written through.
  put(dir.path() / "from" / "folder_link" / "x.txt", "x");
  auto into = native::copy_tree(dir.path() / "from", probe);
  ASSERT_FALSE(into);
  EXPECT_EQ(into.error().path, probe / "folder_link");
  links->expect_outside_untouched();
  EXPECT_FALSE(fs::exists(links->outside() / "x.txt"));
}

// What a folder's listing said and what its entries are when they are opened can differ: the
// user may change their folders at any moment. Each such entry is left out with why.
TEST(NativeCopyTree, AnEntryThatChangedSinceTheListingIsLeftOutWithWhy) {
  TempDir dir;
  const fs::path from = dir.path() / "from";
  put(from / "gone.txt", "g");
  put(from / "now_folder.txt", "f");
  put(from / "now_file" / "inner.txt", "i");
  put(from / "kept.txt", "k");
  auto changes = [&](const fs::path& listed) {
    if (listed != from) return;
    fs::remove(from / "gone.txt");
    fs::remove(from / "now_folder.txt");
    fs::create_directories(from / "now_folder.txt");
    fs::remove_all(from / "now_file");
    put(from / "now_file", "a file now");
  };
  auto copied = native::copy_tree(from, dir.path() / "to", changes);
  ASSERT_TRUE(copied) << copied.error().message();
  expect_left_out(*copied, {{from / "gone.txt", "is gone"},
                            {from / "now_folder.txt", "is no longer a file"},
                            {from / "now_file", "is no longer a folder"}});
  EXPECT_EQ(read(dir.path() / "to" / "kept.txt"), "k");
  EXPECT_FALSE(fs::exists(dir.path() / "to" / "gone.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "to" / "now_folder.txt"));
  EXPECT_FALSE(fs::exists(dir.path() / "to" / "now_file"));
}

// Each folder is held while its entries are copied, so that what is copied is what was listed.
// Windows: the held folder cannot be renamed away (nor a link put in its place). POSIX: it can,
// and the copy goes on from the folder it holds, wherever it now is, never from the link.
TEST(NativeCopyTree, AListedFolderIsWhatIsCopied) {
  TempDir dir;
  const fs::path from = dir.path() / "from";
  put(from / "sub" / "mine.txt", "administrators only");
  put(dir.path() / "theirs" / "planted.txt", "the user's");
  std::error_code moved;
  auto swap = [&](const fs::path& listed) {
    if (listed != from / "sub") return;
    fs::rename(from / "sub", dir.path() / "sub_moved", moved);
#ifndef _WIN32
    fs::create_directory_symlink(dir.path() / "theirs", from / "sub");
#endif
  };
  auto copied = native::copy_tree(from, dir.path() / "to", swap);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_TRUE(copied->empty());
  EXPECT_EQ(read(dir.path() / "to" / "sub" / "mine.txt"), "administrators only");
  EXPECT_FALSE(fs::exists(dir.path() / "to" / "sub" / "planted.txt"));
#ifdef _WIN32
  EXPECT_TRUE(moved) << "a held folder was renamed";
#else
  EXPECT_FALSE(moved) << moved.message();
#endif
}

}  // namespace
}  // namespace kestrun::files
