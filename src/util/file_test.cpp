// The whole-file helpers: copying over an existing file, replacing by rename, setting the
// last-write time, listing a folder.
#include "util/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "testing/files.h"
#include "testing/temp_dir.h"
#include "util/text.h"

namespace kestrun {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_files::read;
using testing_files::write;

// Runs the helpers on real files, with a TempDir per test so that no state passes between tests.
// Outcomes are judged by what is on disk afterwards and by the OsError a failed call returns: its
// flags, its text and the path it names. The success cases mostly begin with something in the way,
// such as a longer old target or a stale temporary. The failure cases also check what must still
// be there and what must not have appeared.
TEST(FileCopy, ReplacesAnExistingTargetWhole) {
  TempDir dir;
  const fs::path from = dir.path() / "from";
  const fs::path to = dir.path() / "to";
  // The 3 extra bytes make the length 204803, so a copy in chunks of a power-of-two size ends with
  // a partial chunk.
  const std::string big(200 * 1024 + 3, 'x');  // more than one chunk
  struct Case {
    std::string source;
    std::optional<std::string> target_before;  // nullopt: no target yet
  };
  // A target opened without truncation would fail the second case, where "short" would be followed
  // by the tail of the longer text. In the last case there is nothing to copy, yet the old content
  // must go.
  const Case cases[] = {
      {"new", std::nullopt},
      {"short", "a much longer file that must not survive past the copy"},
      {big, "old"},
      {"", "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source.substr(0, 20));
    // Removing a missing file is no error, so the first round passes; later rounds do not inherit
    // the previous copy.
    fs::remove(to);
    write(from, c.source);
    if (c.target_before) write(to, *c.target_before);
    auto copied = copy_file_synced(from, to);
    ASSERT_TRUE(copied) << copied.error().message();
    EXPECT_EQ(read(to), c.source);
    EXPECT_EQ(read(from), c.source);
  }
}

TEST(FileCopy, NamesThePathThatFailed) {
  TempDir dir;
  write(dir.path() / "from", "x");
  auto missing = copy_file_synced(dir.path() / "missing", dir.path() / "to");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().path, dir.path() / "missing");
  EXPECT_TRUE(missing.error().not_found);
  EXPECT_FALSE(fs::exists(dir.path() / "to")) << "nothing made when the source cannot be read";

  // The source is readable here, so the error has to name the target, whose parent folder does not
  // exist.
  auto nowhere = copy_file_synced(dir.path() / "from", dir.path() / "no" / "to");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().path, dir.path() / "no" / "to");
}

TEST(FileReplace, WritesThroughTheTemporaryFile) {
  TempDir dir;
  const fs::path target = dir.path() / "file.json";
  const fs::path temp = dir.path() / "file.json.tmp";
  ASSERT_TRUE(replace_file(target, temp, "first"));
  EXPECT_EQ(read(target), "first");
  // Longer than "second", so a temporary that was not truncated would carry its tail into the
  // target.
  write(temp, "a stale temporary file from a killed run, longer than the text");
  ASSERT_TRUE(replace_file(target, temp, "second"));
  EXPECT_EQ(read(target), "second");
  EXPECT_FALSE(fs::exists(temp));
}

TEST(FileReplace, AFailureKeepsTheOldFileAndLeavesNoTemporary) {
  TempDir dir;
  // The rename cannot replace a folder: the error names the target, the temporary is gone.
  const fs::path folder = dir.path() / "folder";
  fs::create_directories(folder / "inside");
  auto renamed = replace_file(folder, dir.path() / "folder.tmp", "x");
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().path, folder);
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
  EXPECT_FALSE(fs::exists(dir.path() / "folder.tmp"));

  // The temporary cannot be made (a folder has its name): the error names it, the old file and
  // the folder stay.
  const fs::path target = dir.path() / "file";
  write(target, "old");
  // An empty folder, which a plain remove would delete: clean-up after the failure must not take
  // away what the call did not make.
  fs::create_directories(dir.path() / "file.tmp");
  auto blocked = replace_file(target, dir.path() / "file.tmp", "new");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().path, dir.path() / "file.tmp");
  EXPECT_EQ(read(target), "old");
  EXPECT_TRUE(fs::is_directory(dir.path() / "file.tmp"));
}

TEST(FileRename, ReplacesAFileMovesAFolderAndSaysWhatIsMissing) {
  TempDir dir;
  write(dir.path() / "new", "new");
  write(dir.path() / "live", "old");
  ASSERT_TRUE(rename_path(dir.path() / "new", dir.path() / "live"));
  EXPECT_EQ(read(dir.path() / "live"), "new");
  EXPECT_FALSE(fs::exists(dir.path() / "new"));

  fs::create_directories(dir.path() / "staging" / "inside");
  ASSERT_TRUE(rename_path(dir.path() / "staging", dir.path() / "app"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "app" / "inside"));

  auto missing = rename_path(dir.path() / "gone", dir.path() / "other");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found) << missing.error().text;
  EXPECT_TRUE(missing.error().text.ends_with("(os error 2)")) << missing.error().text;
}

// The one error type: the system's code beside its text, and one message with or without a path.
// A missing file is code 2 to errno and to Windows alike. An operation on a path names it (a
// rename the path it moves); an error made from a code names nothing.
TEST(OsError, CarriesTheSystemsCodeAndGivesOneMessage) {
  TempDir dir;
  const fs::path gone = dir.path() / "gone";
  const struct {
    const char* what;
    OsError error;
    fs::path named;
  } cases[] = {
      {"a code", os_error_of(2), {}},
      {"a failed call", rename_path(gone, dir.path() / "other").error(), gone},
      {"a std::filesystem error",
       os_error(std::make_error_code(std::errc::no_such_file_or_directory)),
       {}},
      {"a failed open", File::open_read(gone).error(), gone},
      {"a failed read", read_file(gone).error(), gone},
      {"a failed touch", touch_file(gone, std::chrono::system_clock::now()).error(), gone},
      {"a failed listing", list_folder(gone).error(), gone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.error.code, 2);
    EXPECT_TRUE(c.error.not_found);
    EXPECT_FALSE(c.error.already_exists);
    EXPECT_TRUE(c.error.text.ends_with("(os error 2)")) << c.error.text;
    EXPECT_EQ(c.error.path, c.named);
    EXPECT_EQ(c.error.message(),
              c.named.empty() ? c.error.text : display(c.named) + ": " + c.error.text);
    // at() names the path in place of any named before: never twice.
    EXPECT_EQ(c.error.at(gone).message(), c.error.at(gone).at(gone).message());
    const OsError about = c.error.at(gone);
    EXPECT_EQ(about.message(), display(gone) + ": " + c.error.text);
    EXPECT_EQ(about.code, 2);
    EXPECT_EQ(about.at(dir.path()).message(), display(dir.path()) + ": " + c.error.text);
  }

  // An operation on several paths names the one it failed on in its message.
  auto copied = copy_file_synced(gone, dir.path() / "to");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().code, 2);
  EXPECT_EQ(copied.error().message(), display(gone) + ": " + copied.error().text);
}

// TRY hands an operation's error on from a function that returns a Result as its message, the
// path named once; and from one that returns an OsResult as the error itself.
Result<std::string> read_as_result(const fs::path& path) { return TRY(read_file(path)); }
OsResult<std::string> read_as_os_result(const fs::path& path) { return TRY(read_file(path)); }

TEST(OsError, PassesThroughTryIntoAResultAsItsMessage) {
  TempDir dir;
  const fs::path gone = dir.path() / "gone";
  auto os = read_as_os_result(gone);
  ASSERT_FALSE(os);
  EXPECT_TRUE(os.error().not_found);
  EXPECT_EQ(os.error().path, gone);
  auto result = read_as_result(gone);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), display(gone) + ": " + os.error().text);
  EXPECT_EQ(fail(os.error()).error(), result.error());

  write(gone, "here");
  EXPECT_EQ(read_as_result(gone), "here");
}

TEST(FileTimes, SetsTheLastWriteTime) {
  TempDir dir;
  const fs::path file = dir.path() / "f";
  write(file, "x");
  // The type is spelled out because floor() yields a time point in whole seconds. With auto, the
  // 500 ms entry below would differ in type from its neighbours and the braced list would not
  // compile.
  std::chrono::system_clock::time_point now =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // A past time, a future one and one with a fraction: the last is 999.5 s ago and floors to 1000
  // s ago, the value expected below.
  for (auto when : {now - 100000s, now + 3600s, now - 1000s + 500ms}) {
    ASSERT_TRUE(touch_file(file, when));
    // The file clock may count from another epoch than the system clock, so the time is converted
    // before it is compared.
    auto got = fs::file_time_type::clock::to_sys(fs::last_write_time(file));
    // Whole seconds: the Windows build reads times back through the C runtime's stat.
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(got),
              std::chrono::floor<std::chrono::seconds>(when));
  }
  EXPECT_EQ(read(file), "x");
  // Setting the time must not create the file, as a shell's touch would.
  auto missing = touch_file(dir.path() / "missing", now);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found) << missing.error().text;
}

TEST(FileList, ListsEveryEntryAndFailsOnlyToOpen) {
  TempDir dir;
  write(dir.path() / "a", "");
  fs::create_directories(dir.path() / "sub" / "deeper");
  auto listed = list_folder(dir.path());
  ASSERT_TRUE(listed) << listed.error().text;
  // The order in which a folder's entries are listed is unspecified, so they are sorted before the
  // comparison.
  std::sort(listed->begin(), listed->end());
  // Entries come back with the folder's path in front, and "deeper" is absent because the listing
  // does not descend.
  EXPECT_EQ(*listed, (std::vector<fs::path>{dir.path() / "a", dir.path() / "sub"}));

  auto missing = list_folder(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found) << missing.error().text;
  EXPECT_FALSE(list_folder(dir.path() / "a")) << "a file is no folder";
}

}  // namespace
}  // namespace kestrun
