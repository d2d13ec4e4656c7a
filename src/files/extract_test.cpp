// extract: archives made by other tools unpack to the tree their maker packed; hostile or
// damaged archives fail with their message and write nothing outside the destination.
#include "files/extract.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "files/zip.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "testing/zip_maker.h"
#include "util/sha256.h"
#include "util/text.h"

namespace kestrun::files {
namespace {

namespace fs = std::filesystem;

fs::path testdata(std::string_view name) {
  std::string dir = KESTRUN_SOURCE_DIR "/src/files/testdata/";
#ifdef _WIN32
  dir = "Z:" + dir;  // the source tree as Wine shows it
#endif
  return path_from_utf8(dir + std::string(name));
}

std::string relative_text(const fs::path& path, const fs::path& base) {
  std::string text = display(path.lexically_relative(base));
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

using testing_files::read;
using testing_files::write;

// Every file (with its digest) and folder under `root`, as relative texts.
std::set<std::string> tree_of(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = relative_text(e.path(), root);
    if (e.is_directory()) {
      out.insert("D " + rel);
    } else {
      out.insert("F " + rel + " " + sha256_file(e.path()).value());
    }
  }
  return out;
}

TEST(Extract, ArchivesMadeByOtherToolsGiveTheTreeTheyPacked) {
  // Made by testdata/make_fixtures.py: Python's zipfile (deflate, stored, ZIP64 records and
  // fields; with a comment), the zip command (with a comment; and streamed, with data
  // descriptors and ZIP64 fields), bsdtar.
  for (std::string name :
       {"py_deflate", "py_stored", "py_zip64", "zip_cmd", "zip_streamed", "bsdtar"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    fs::path dest = dir.path() / "staging";
    auto got = extract(testdata(name + ".zip"), dest);
    ASSERT_TRUE(got) << got.error();

    std::vector<std::string> want_files;
    std::set<std::string> want_tree;
    std::istringstream tree(read(testdata(name + ".tree")));
    for (std::string line; std::getline(tree, line);) {
      want_tree.insert(line);
      if (line.starts_with("F ")) want_files.push_back(line.substr(2, line.rfind(' ') - 2));
    }
    std::vector<std::string> got_files;
    for (const fs::path& p : *got) {
      EXPECT_TRUE(p.is_absolute() || dest.is_relative()) << display(p);
      got_files.push_back(relative_text(p, dest));
    }
    EXPECT_EQ(got_files, want_files);
    EXPECT_EQ(tree_of(dest), want_tree);
  }
}

TEST(Extract, ReplacesFilesKeepsOthersAndMakesEmptyFolders) {
  TempDir dir;
  fs::path dest = dir.path() / "dest";
  fs::create_directories(dest);
  write(dest / "b", "old contents that are longer");
  write(dest / "keep", "untouched");
  write(dir.path() / "x.zip", make_zip({
                                        {.name = "empty/", .data = ""},
                                        {.name = "a/../b", .data = "new"},
                                        {.name = "./c\\d.txt", .data = "deep", .method = 8},
                                        {.name = "zero", .data = "", .method = 8, .compressed = 0},
                                    }));
  auto got = extract(dir.path() / "x.zip", dest);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (std::vector<fs::path>{dest / "b", dest / "c" / "d.txt", dest / "zero"}));
  EXPECT_EQ(tree_of(dest), (std::set<std::string>{
                               "D empty",
                               "D c",
                               "F b " + sha256_file(dest / "b").value(),
                               "F c/d.txt " + sha256_file(dest / "c" / "d.txt").value(),
                               "F keep " + sha256_file(dest / "keep").value(),
                               "F zero " + sha256_file(dest / "zero").value(),
                           }));
  EXPECT_EQ(read(dest / "b"), "new");
  EXPECT_EQ(read(dest / "c" / "d.txt"), "deep");
}

TEST(Extract, LargeDeflatedEntryCrossesEveryBuffer) {
  TempDir dir;
  std::string data;
  std::uint32_t x = 12345;
  for (int i = 0; i < 600000; ++i) {
    x = x * 1103515245u + 12345u;
    // Half noise, half text: the compressed stream spans several input buffers.
    data += (i % 2 == 0) ? static_cast<char>(x >> 24) : "abcdefgh"[(x >> 16) % 8];
  }
  write(dir.path() / "x.zip", make_zip({{.name = "big.bin", .data = data, .method = 8}}));
  auto got = extract(dir.path() / "x.zip", dir.path() / "out");
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(read(dir.path() / "out" / "big.bin") == data);
}

struct Hostile {
  std::string what;
  ZipItem item;
  std::string error;  // after "{archive}: "
};

TEST(Extract, HostileAndDamagedEntriesStopWithTheirMessage) {
  const std::string bad_crc_data = "some data";
  const Hostile cases[] = {
      {"parent", {.name = "../x", .data = "x"}, "unsafe entry \"../x\""},
      {"parent later", {.name = "a/../../x", .data = "x"}, "unsafe entry \"a/../../x\""},
      {"parent backslash", {.name = "a\\..\\..\\x", .data = "x"},
       "unsafe entry \"a\\\\..\\\\..\\\\x\""},
      {"drive", {.name = "C:\\x", .data = "x"}, "unsafe entry \"C:\\\\x\""},
      {"drive relative", {.name = "c:x", .data = "x"}, "unsafe entry \"c:x\""},
      {"share", {.name = "\\\\server\\share\\x", .data = "x"},
       "unsafe entry \"\\\\\\\\server\\\\share\\\\x\""},
      {"share slashes", {.name = "//server/share/x", .data = "x"},
       "unsafe entry \"//server/share/x\""},
      {"absolute", {.name = "/abs", .data = "x"}, "unsafe entry \"/abs\""},
      {"NUL", {.name = std::string("a\0b", 3), .data = "x"}, "unsafe entry \"a\\u{0}b\""},
      {"terminal escape", {.name = "../\x1b]0;x\x07\x1b[2J", .data = "x"},
       "unsafe entry \"../\\u{1b}]0;x\\u{7}\\u{1b}[2J\""},
      {"line end", {.name = "/a\r\nkestrun: done", .data = "x"},
       "unsafe entry \"/a\\r\\nkestrun: done\""},
      {"nothing left", {.name = "a/..", .data = "x"}, "unsafe entry \"a/..\""},
      {"bad CRC", {.name = "crc.txt", .data = bad_crc_data, .crc = 0x12345678},
       "entry \"crc.txt\": CRC-32 mismatch: d9c2e91e, 12345678 recorded"},
      {"bad CRC deflated",
       {.name = "crc.txt", .data = bad_crc_data, .method = 8, .crc = 0x12345678},
       "entry \"crc.txt\": CRC-32 mismatch: d9c2e91e, 12345678 recorded"},
      {"size too small", {.name = "s", .data = "12345", .method = 8, .size = 3},
       "entry \"s\": size mismatch: more than the 3 bytes recorded"},
      {"size too large", {.name = "s", .data = "12345", .method = 8, .size = 9},
       "entry \"s\": size mismatch: 5 bytes, 9 recorded"},
      {"stored sizes differ", {.name = "s", .data = "12345", .size = 4},
       "entry \"s\": size mismatch: a stored entry with different sizes"},
      {"data past its end", {.name = "t", .data = "12345", .size = 900, .compressed = 900},
       "entry \"t\": the entry's data runs past the end of the archive's data"},
      {"encrypted", {.name = "secret", .data = "xxxxxxxxxxxx", .flags = 1},
       "entry \"secret\": encrypted entries are not supported"},
      {"AES", {.name = "secret", .data = "x", .method = 99},
       "entry \"secret\": encrypted entries are not supported"},
      {"bzip2", {.name = "b", .data = "x", .method = 12},
       "entry \"b\": compression method 12 (bzip2) is not supported"},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::path archive = dir.path() / "x.zip";
    fs::path dest = dir.path() / "d1" / "d2";
    write(archive, make_zip({{.name = "first.txt", .data = "first"}, c.item}));
    auto got = extract(archive, dest);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), display(archive) + ": " + c.error);
    // What earlier entries wrote stays; nothing lands beside the destination.
    EXPECT_EQ(read(dest / "first.txt"), "first");
    std::set<std::string> outside;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      std::string rel = relative_text(e.path(), dir.path());
      if (rel != "x.zip" && rel != "d1" && rel != "d1/d2" && !rel.starts_with("d1/d2/")) {
        outside.insert(rel);
      }
    }
    EXPECT_TRUE(outside.empty()) << *outside.begin();
  }
}

TEST(Extract, DamagedArchivesAreRefusedBeforeAnythingIsWritten) {
  std::string good = read(testdata("py_deflate.zip"));
  std::string damaged_directory = good;
  damaged_directory[damaged_directory.find("PK\x01\x02")] = 'X';
  std::string corrupt_stream = make_zip({{.name = "z", .data = std::string(5000, 'z'), .method = 8}});
  corrupt_stream[32] = '\xff';  // inside the deflate data, right after the name
  const std::pair<std::string, std::string> cases[] = {
      {"", "not a ZIP archive: too short for an end of central directory record"},
      {good.substr(0, good.size() / 2), "not a ZIP archive: no end of central directory record"},
      {std::string(100, 'x'), "not a ZIP archive: no end of central directory record"},
      {damaged_directory, "damaged central directory record"},
  };
  for (const auto& [bytes, error] : cases) {
    SCOPED_TRACE(error);
    TempDir dir;
    write(dir.path() / "x.zip", bytes);
    auto got = extract(dir.path() / "x.zip", dir.path() / "out");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), display(dir.path() / "x.zip") + ": " + error);
    EXPECT_FALSE(fs::exists(dir.path() / "out"));
  }
  TempDir dir;
  write(dir.path() / "x.zip", corrupt_stream);
  auto got = extract(dir.path() / "x.zip", dir.path() / "out");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with(display(dir.path() / "x.zip") + ": entry \"z\": "))
      << got.error();
}

TEST(Extract, MissingArchiveAndUnwritableOutputNameTheirPath) {
  TempDir dir;
  auto missing = extract(dir.path() / "nope.zip", dir.path() / "out");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with(display(dir.path() / "nope.zip") + ": ")) << missing.error();

  // A folder where the file should go: the output file cannot be created.
  fs::create_directories(dir.path() / "out" / "f");
  write(dir.path() / "x.zip", make_zip({{.name = "f", .data = "x"}}));
  auto blocked = extract(dir.path() / "x.zip", dir.path() / "out");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with(display(dir.path() / "out" / "f") + ": "))
      << blocked.error();
}

TEST(EnclosedName, KeepsNamesInsideTheDestination) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"a/b.txt", "a/b.txt"},   {"a\\b.txt", "a/b.txt"}, {"a/../b", "b"},
      {"./a/./b/", "a/b"},      {"a//b", "a/b"},         {"a/b/../../c", "c"},
      {"a/..", ""},             {"1:x", std::nullopt},        {"a/C:x", "a/C:x"},
      {"..", std::nullopt},     {"../a", std::nullopt},  {"a/../../b", std::nullopt},
      {"..\\a", std::nullopt},  {"/a", std::nullopt},    {"\\a", std::nullopt},
      {"C:/a", std::nullopt},   {"z:a", std::nullopt},   {"\\\\s\\x", std::nullopt},
      {std::string("a\0", 2), std::nullopt},
  };
  for (const auto& [name, want] : cases) {
    auto got = enclosed_name(name);
    ASSERT_EQ(got.has_value(), want.has_value()) << quoted_form(name);
    if (!got) continue;
    EXPECT_FALSE(got->has_root_name() || got->has_root_directory()) << quoted_form(name);
    std::string text = display(*got);
    std::replace(text.begin(), text.end(), '\\', '/');
    EXPECT_EQ(text, *want) << quoted_form(name);
  }
}

TEST(ZipReader, NamesWithoutTheUtf8FlagAreCodePage437UnlessValidUtf8) {
  TempDir dir;
  write(dir.path() / "x.zip",
              make_zip({{.name = "caf\x82.txt", .data = ""}, {.name = "na\xc3\xafve", .data = ""}}));
  auto file = real_file_ops().open(dir.path() / "x.zip");
  ASSERT_TRUE(file);
  auto reader = ZipReader::open(std::move(*file));
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->entry_count(), 2u);
  EXPECT_EQ(reader->next().value()->name, "caf\xc3\xa9.txt");
  EXPECT_EQ(reader->next().value()->name, "na\xc3\xafve");
  EXPECT_FALSE(reader->next().value());
}

}  // namespace
}  // namespace kestrun::files
