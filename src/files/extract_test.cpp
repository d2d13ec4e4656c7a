// extract: archives made by other tools unpack to the tree their maker packed; hostile or
// damaged archives fail with their message and write nothing outside the destination.
#include "files/extract.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "files/mem_file_ops.h"
#include "files/zip.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "testing/zip_maker.h"
#include "util/sha256.h"
#include "util/text.h"

namespace kestrun::files {
namespace {

namespace fs = std::filesystem;

// Runs extract on archives from two sources: fixtures packed by other tools, each with a text
// listing of its tree, and archives that make_zip builds in memory with chosen names, sizes,
// methods and checksums. Results are checked as the list of paths returned, as the tree on disk
// with digests, or as the exact error text. Tests that need real folders use a TempDir, while
// those about bytes read, entry counts and free space use a MemFileOps. The later tests call
// enclosed_name, ZipReader and check_free_space directly, the parts that extract relies on for
// names, entries and room.
fs::path testdata(std::string_view name) {
  std::string dir = KESTRUN_SOURCE_DIR "/src/files/testdata/";
#ifdef _WIN32
  dir = "Z:" + dir;  // the source tree as Wine shows it
#endif
  return path_from_utf8(dir + std::string(name));
}

std::string relative_text(const fs::path& path, const fs::path& base) {
  std::string text = display(path.lexically_relative(base));
  // Windows shows paths with backslashes; turning them round lets one expected text serve on both
  // systems.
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
      // The lines have the form of the fixtures' .tree files, "D path" and "F path digest", so the
      // two sets compare directly. A set is used because a directory iterator promises no order.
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
    // The destination is not made beforehand, so extract has to create it.
    fs::path dest = dir.path() / "staging";
    auto got = extract(real_file_ops(), testdata(name + ".zip"), dest);
    ASSERT_TRUE(got) << got.error();

    std::vector<std::string> want_files;
    std::set<std::string> want_tree;
    std::istringstream tree(read(testdata(name + ".tree")));
    for (std::string line; std::getline(tree, line);) {
      want_tree.insert(line);
      // The path runs from index 2 to the last space, so it may hold spaces itself. In "F a b.txt
      // 12ab" the last space is at 9, and 9 - 2 = 7 characters give "a b.txt".
      if (line.starts_with("F ")) want_files.push_back(line.substr(2, line.rfind(' ') - 2));
    }
    std::vector<std::string> got_files;
    for (const fs::path& p : *got) {
      EXPECT_TRUE(p.is_absolute() || dest.is_relative()) << display(p);
      got_files.push_back(relative_text(p, dest));
    }
    // Compared as vectors, so the order counts: the "F" lines of a .tree file must stand in the
    // archive's order. Folders are left out of this list and checked through the tree below.
    EXPECT_EQ(got_files, want_files);
    EXPECT_EQ(tree_of(dest), want_tree);
  }
}

TEST(Extract, ReplacesFilesKeepsOthersAndMakesEmptyFolders) {
  TempDir dir;
  fs::path dest = dir.path() / "dest";
  fs::create_directories(dest);
  // Longer than the "new" that replaces it, so a file overwritten without being cut would show its
  // old tail.
  write(dest / "b", "old contents that are longer");
  write(dest / "keep", "untouched");
  // The names are resolved before anything is created: "a/../b" becomes "b" and leaves no folder
  // "a", and "./c\d.txt" becomes "c/d.txt". The entry "zero" has no data to read, yet its file
  // must still be created and closed.
  write(dir.path() / "x.zip", make_zip({
                                  {.name = "empty/", .data = ""},
                                  {.name = "a/../b", .data = "new"},
                                  {.name = "./c\\d.txt", .data = "deep", .method = 8},
                                  {.name = "zero", .data = "", .method = 8, .compressed = 0},
                              }));
  auto got = extract(real_file_ops(), dir.path() / "x.zip", dest);
  ASSERT_TRUE(got) << got.error();
  // "empty" is missing here because folders are created but not returned.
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
    // Unsigned arithmetic wraps by definition, so the data is the same on each run and platform.
    // The bytes are taken from the upper bits, since the low bits of such a generator repeat after
    // short periods.
    x = x * 1103515245u + 12345u;
    // Half noise, half text: the compressed stream spans several input buffers.
    data += (i % 2 == 0) ? static_cast<char>(x >> 24) : "abcdefgh"[(x >> 16) % 8];
  }
  write(dir.path() / "x.zip", make_zip({{.name = "big.bin", .data = data, .method = 8}}));
  auto got = extract(real_file_ops(), dir.path() / "x.zip", dir.path() / "out");
  ASSERT_TRUE(got) << got.error();
  // The 600,000 bytes are more than two pieces of 262,144 (524,288 together), so the entry needs
  // at least three reads, and a slip at a piece's edge would show here.
  EXPECT_TRUE(read(dir.path() / "out" / "big.bin") == data);
}

// Counts the bytes read from every file it opens, from any thread.
class CountingFiles final : public FileOpsWrapper {
 public:
  using FileOpsWrapper::FileOpsWrapper;
  // One total for all files opened through this object. The opened files hold a reference to it,
  // so the object must outlive them.
  std::atomic<std::uint64_t> bytes{0};

  OsResult<std::unique_ptr<InFile>> open(const fs::path& path) override {
    auto file = inner_.open(path);
    // A failed open is passed on as it is; there is no file to wrap and nothing to count.
    if (!file) return file;
    return std::make_unique<Counted>(std::move(*file), bytes);
  }

 private:
  class Counted final : public InFile {
   public:
    Counted(std::unique_ptr<InFile> inner, std::atomic<std::uint64_t>& bytes)
        : inner_(std::move(inner)), bytes_(bytes) {}
    std::uint64_t size() const override { return inner_->size(); }
    // Both ways of reading feed the same total, so a byte read once in sequence and once by offset
    // counts twice.
    OsResult<std::size_t> read(std::span<char> out) override { return count(inner_->read(out)); }
    OsResult<std::size_t> read_at(std::uint64_t offset, std::span<char> out) override {
      return count(inner_->read_at(offset, out));
    }

   private:
    OsResult<std::size_t> count(OsResult<std::size_t> n) {
      // Adds the bytes delivered, not the size of the buffer offered, so a short read counts for
      // what it gave and a failed one for nothing.
      if (n) bytes_ += *n;
      return n;
    }
    std::unique_ptr<InFile> inner_;
    std::atomic<std::uint64_t>& bytes_;
  };
};

// The names are checked over the whole central directory before anything is written, then the
// entries are extracted in its order: the directory (larger than any one read here) is read
// from the archive once for both, and no byte of the archive is read twice.
TEST(Extract, ReadsNoByteOfTheArchiveTwice) {
  MemFileOps mem;
  std::vector<ZipItem> items;
  for (int i = 0; i < 3000; ++i) {
    // Long names and tiny contents of 0 to 49 bytes make the central directory a large share of
    // the archive, so reading it a second time would weigh heavily in the total. Deflated and
    // stored entries take turns, so both ways of reading are covered.
    items.push_back({.name = fmt::format("pkg{}/module_with_a_long_name_{}.py", i % 7, i),
                     .data = std::string(static_cast<std::size_t>(i % 50), 'x'),
                     .method = static_cast<std::uint16_t>(i % 2 == 0 ? 8 : 0)});
  }
  const std::string archive = make_zip(items);
  mem.put("/deploy/cache/app.zip", archive);
  CountingFiles counting(mem);
  auto got = extract(counting, "/deploy/cache/app.zip", "/deploy/staging/app");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->size(), items.size());
  // The last entry, traced: 2999 % 7 = 3 gives the folder pkg3, 2999 % 50 = 49 gives its length,
  // and as 2999 is odd it is stored.
  EXPECT_EQ(mem.get("/deploy/staging/app/pkg3/module_with_a_long_name_2999.py"),
            std::string(2999 % 50, 'x'));
  // An upper bound rather than an equality, since extraction may leave some bytes of the archive
  // unread.
  EXPECT_LE(counting.bytes.load(), archive.size());
}

// One entry that must stop the extraction, with the message it must give. A row sets only the
// fields its fault needs, such as a wrong `crc` or a `size` that does not match the data.
struct Hostile {
  std::string what;
  ZipItem item;
  std::string error;  // after "{archive}: "
};

TEST(Extract, HostileAndDamagedEntriesStopWithTheirMessage) {
  // Shared by the stored and the deflated row. A ZIP entry's CRC-32 covers the uncompressed bytes,
  // so both must compute the same d9c2e91e.
  const std::string bad_crc_data = "some data";
  // Names appear in the messages in quoted form, which doubles a backslash and spells out control
  // characters; the C++ literals then escape that once more. The NUL name is built with an
  // explicit length of 3, because a plain literal would end at the NUL.
  const Hostile cases[] = {
      {"parent", {.name = "../x", .data = "x"}, "unsafe entry \"../x\""},
      {"parent later", {.name = "a/../../x", .data = "x"}, "unsafe entry \"a/../../x\""},
      {"parent backslash",
       {.name = "a\\..\\..\\x", .data = "x"},
       "unsafe entry \"a\\\\..\\\\..\\\\x\""},
      {"drive", {.name = "C:\\x", .data = "x"}, "unsafe entry \"C:\\\\x\""},
      {"drive relative", {.name = "c:x", .data = "x"}, "unsafe entry \"c:x\""},
      {"share",
       {.name = "\\\\server\\share\\x", .data = "x"},
       "unsafe entry \"\\\\\\\\server\\\\share\\\\x\""},
      {"share slashes",
       {.name = "//server/share/x", .data = "x"},
       "unsafe entry \"//server/share/x\""},
      {"absolute", {.name = "/abs", .data = "x"}, "unsafe entry \"/abs\""},
      {"NUL", {.name = std::string("a\0b", 3), .data = "x"}, "unsafe entry \"a\\u{0}b\""},
      {"terminal escape",
       {.name = "../\x1b]0;x\x07\x1b[2J", .data = "x"},
       "unsafe entry \"../\\u{1b}]0;x\\u{7}\\u{1b}[2J\""},
      {"line end",
       {.name = "/a\r\nkestrun: done", .data = "x"},
       "unsafe entry \"/a\\r\\nkestrun: done\""},
      {"nothing left", {.name = "a/..", .data = "x"}, "unsafe entry \"a/..\""},
      {"stream", {.name = "a.txt:secret", .data = "x"}, "unsafe entry \"a.txt:secret\""},
      {"device", {.name = "CON.txt", .data = "x"}, "unsafe entry \"CON.txt\""},
      {"device below",
       {.name = "lib/lpt1.tar.gz", .data = "x"},
       "unsafe entry \"lib/lpt1.tar.gz\""},
      {"trailing dot", {.name = "notes.", .data = "x"}, "unsafe entry \"notes.\""},
      {"trailing space", {.name = "dir /x", .data = "x"}, "unsafe entry \"dir /x\""},
      {"bad CRC",
       {.name = "crc.txt", .data = bad_crc_data, .crc = 0x12345678},
       "entry \"crc.txt\": CRC-32 mismatch: d9c2e91e, 12345678 recorded"},
      {"bad CRC deflated",
       {.name = "crc.txt", .data = bad_crc_data, .method = 8, .crc = 0x12345678},
       "entry \"crc.txt\": CRC-32 mismatch: d9c2e91e, 12345678 recorded"},
      {"size too small",
       {.name = "s", .data = "12345", .method = 8, .size = 3},
       "entry \"s\": size mismatch: more than the 3 bytes recorded"},
      {"size too large",
       {.name = "s", .data = "12345", .method = 8, .size = 9},
       "entry \"s\": size mismatch: 5 bytes, 9 recorded"},
      {"stored sizes differ",
       {.name = "s", .data = "12345", .size = 4},
       "entry \"s\": size mismatch: a stored entry with different sizes"},
      {"data past its end",
       {.name = "t", .data = "12345", .size = 900, .compressed = 900},
       "entry \"t\": the entry's data runs past the end of the archive's data"},
      {"encrypted",
       {.name = "secret", .data = "xxxxxxxxxxxx", .flags = 1},
       "entry \"secret\": encrypted entries are not supported"},
      {"AES",
       {.name = "secret", .data = "x", .method = 99},
       "entry \"secret\": encrypted entries are not supported"},
      {"bzip2",
       {.name = "b", .data = "x", .method = 12},
       "entry \"b\": compression method 12 (bzip2) is not supported"},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::path archive = dir.path() / "x.zip";
    // Two folders deep, so that a name climbing out by one level, such as "../x", would land in
    // "d1", still inside the temporary folder where the search below finds it.
    fs::path dest = dir.path() / "d1" / "d2";
    // The sound entry comes first. Whether it was written tells a refusal made up front from one
    // made when the extraction reached the second entry.
    write(archive, make_zip({{.name = "first.txt", .data = "first"}, c.item}));
    auto got = extract(real_file_ops(), archive, dest);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), display(archive) + ": " + c.error);
    // An unsafe name is refused before anything is written; otherwise what earlier entries
    // wrote stays. Either way nothing lands beside the destination.
    if (c.error.starts_with("unsafe entry")) {
      EXPECT_FALSE(fs::exists(dest));
    } else {
      // Damage in an entry's data or header fields is met only when that entry's turn comes, so
      // the file before it is already complete.
      EXPECT_EQ(read(dest / "first.txt"), "first");
    }
    std::set<std::string> outside;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      std::string rel = relative_text(e.path(), dir.path());
      // The slash at the end of "d1/d2/" matters: without it a sibling such as "d1/d2x" would pass
      // as inside the destination.
      if (rel != "x.zip" && rel != "d1" && rel != "d1/d2" && !rel.starts_with("d1/d2/")) {
        outside.insert(rel);
      }
    }
    // The text after << is evaluated only when the check fails, that is, when the set has a first
    // element to show.
    EXPECT_TRUE(outside.empty()) << *outside.begin();
  }
}

TEST(Extract, DamagedArchivesAreRefusedBeforeAnythingIsWritten) {
  std::string good = read(testdata("py_deflate.zip"));
  std::string damaged_directory = good;
  // Overwrites the first byte of the first central directory signature. The end record stays
  // whole, so the reader finds the directory and fails on its first record.
  damaged_directory[damaged_directory.find("PK\x01\x02")] = 'X';
  std::string corrupt_stream =
      make_zip({{.name = "z", .data = std::string(5000, 'z'), .method = 8}});
  // A local header has 30 fixed bytes and the name "z" is at index 30, so without an extra field
  // the data starts at 31 and index 32 is its second byte.
  corrupt_stream[32] = '\xff';  // inside the deflate data, right after the name
  // The end of central directory record sits at the tail of an archive, so cutting off the second
  // half loses it. The empty input cannot hold such a record at all, which has its own message,
  // while 100 bytes of "x" have the length but no signature.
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
    auto got = extract(real_file_ops(), dir.path() / "x.zip", dir.path() / "out");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), display(dir.path() / "x.zip") + ": " + error);
    // extract opens the reader before it creates any folder, so a fault in the directory leaves no
    // destination behind.
    EXPECT_FALSE(fs::exists(dir.path() / "out"));
  }
  // The corrupt stream is handled apart from the table because its directory is sound. The damage
  // shows only when the entry is read, after extract has created the output file, so the absence
  // of "out" is not checked.
  TempDir dir;
  write(dir.path() / "x.zip", corrupt_stream);
  auto got = extract(real_file_ops(), dir.path() / "x.zip", dir.path() / "out");
  ASSERT_FALSE(got);
  // Only the start of the message is fixed: the archive and the entry. What follows depends on how
  // the decoder meets the damage.
  EXPECT_TRUE(got.error().starts_with(display(dir.path() / "x.zip") + ": entry \"z\": "))
      << got.error();
}

TEST(Extract, MissingArchiveAndUnwritableOutputNameTheirPath) {
  TempDir dir;
  auto missing = extract(real_file_ops(), dir.path() / "nope.zip", dir.path() / "out");
  ASSERT_FALSE(missing);
  // The error of the failed open is returned unchanged, and it names the archive.
  EXPECT_TRUE(missing.error().starts_with(display(dir.path() / "nope.zip") + ": "))
      << missing.error();

  // A folder where the file should go: the output file cannot be created.
  fs::create_directories(dir.path() / "out" / "f");
  write(dir.path() / "x.zip", make_zip({{.name = "f", .data = "x"}}));
  auto blocked = extract(real_file_ops(), dir.path() / "x.zip", dir.path() / "out");
  ASSERT_FALSE(blocked);
  // A failure to create an output file names that file. Failures to make its folder, to write it
  // or to close it name the archive instead.
  EXPECT_TRUE(blocked.error().starts_with(display(dir.path() / "out" / "f") + ": "))
      << blocked.error();
}

TEST(EnclosedName, KeepsNamesInsideTheDestination) {
  // No value means the name is refused, while an empty text means it is accepted but comes down to
  // the destination itself, which extract allows only for a folder. Climbing is judged at each
  // step: "a/../../b" goes one down, back to zero, then below it and is refused, while
  // "a/b/../../c" never drops below zero. A device name is matched in any letter case on the part
  // before the first dot, so "aux.tar.gz" is refused but "x.con" and "console.txt" are kept.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"a/b.txt", "a/b.txt"},
      {"a\\b.txt", "a/b.txt"},
      {"a/../b", "b"},
      {"./a/./b/", "a/b"},
      {"a//b", "a/b"},
      {"a/b/../../c", "c"},
      {"a/..", ""},
      {"1:x", std::nullopt},
      {"a/C:x", std::nullopt},
      {"..", std::nullopt},
      {"../a", std::nullopt},
      {"a/../../b", std::nullopt},
      {"..\\a", std::nullopt},
      {"/a", std::nullopt},
      {"\\a", std::nullopt},
      {"C:/a", std::nullopt},
      {"z:a", std::nullopt},
      {"\\\\s\\x", std::nullopt},
      {std::string("a\0", 2), std::nullopt},
      // A stream of a file, and names Windows reads as a device or shortens.
      {"a.txt:secret", std::nullopt},
      {"a/b:c/d", std::nullopt},
      {"CON.txt", std::nullopt},
      {"con", std::nullopt},
      {"x/Prn", std::nullopt},
      {"aux.tar.gz", std::nullopt},
      {"NuL", std::nullopt},
      {"nul .txt", std::nullopt},
      {"COM1", std::nullopt},
      {"lib/com9.dll", std::nullopt},
      {"lpt1.tar.gz", std::nullopt},
      {"LPT9/x", std::nullopt},
      {"notes.", std::nullopt},
      {"dir./x", std::nullopt},
      {"trail ", std::nullopt},
      {"a /b", std::nullopt},
      {"com0", "com0"},
      {"lpt10", "lpt10"},
      {"console.txt", "console.txt"},
      {"acon", "acon"},
      {"x.con", "x.con"},
      {" lead", " lead"},
      {"a.b/c.d", "a.b/c.d"},
  };
  for (const auto& [name, want] : cases) {
    auto got = enclosed_name(name);
    // An ASSERT, because the lines below read both values and must not run when only one of them
    // is there.
    ASSERT_EQ(got.has_value(), want.has_value()) << quoted_form(name);
    if (!got) continue;
    // extract joins the result with `destination / *enclosed`, and joining an absolute path would
    // drop the destination altogether. The result must therefore have no root.
    EXPECT_FALSE(got->has_root_name() || got->has_root_directory()) << quoted_form(name);
    std::string text = display(*got);
    std::replace(text.begin(), text.end(), '\\', '/');
    EXPECT_EQ(text, *want) << quoted_form(name);
  }
}

TEST(ZipReader, NamesWithoutTheUtf8FlagAreCodePage437UnlessValidUtf8) {
  TempDir dir;
  // A lone byte 82 is not valid UTF-8, so it is read by the code page, where it is an e with an
  // acute accent: c3 a9 in UTF-8. The bytes c3 af already form a valid character and stay as they
  // are.
  write(dir.path() / "x.zip",
        make_zip({{.name = "caf\x82.txt", .data = ""}, {.name = "na\xc3\xafve", .data = ""}}));
  auto file = real_file_ops().open(dir.path() / "x.zip");
  ASSERT_TRUE(file);
  auto reader = ZipReader::open(std::move(*file));
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->entry_count(), 2u);
  EXPECT_EQ(reader->next().value()->name, "caf\xc3\xa9.txt");
  EXPECT_EQ(reader->next().value()->name, "na\xc3\xafve");
  // The end of the archive is a successful result that holds no entry, not an error; extract ends
  // its loop on it.
  EXPECT_FALSE(reader->next().value());
}

TEST(Extract, EntriesDifferingOnlyInCaseAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::vector<std::string> names;
    std::string error;  // empty: unpacked
  };
  // Names are compared after they are resolved, so "./x/../readme" clashes with "README", but the
  // message shows both as the archive spells them. Each list starts with "first.txt", a sound
  // entry that would be on disk if the check came late.
  const Case cases[] = {
      {{"first.txt", "Dir/A.txt", "dir/a.TXT"},
       "entries \"Dir/A.txt\" and \"dir/a.TXT\" differ only in letter case"},
      {{"first.txt", "README", "./x/../readme"},
       "entries \"README\" and \"./x/../readme\" differ only in letter case"},
      {{"first.txt", "Dir/", "dir/b"}, ""},  // a folder and a file below it: two paths
      {{"first.txt", "a/b", "a/b"}, ""},     // the same path twice: the later one wins
      {{"first.txt", "ab", "a.b"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names.back());
    TempDir dir;
    std::vector<ZipItem> items;
    // Each entry gets one byte of data, "Dir/" too; for a folder extract only creates the folder
    // and does not read the contents.
    for (const std::string& name : c.names) items.push_back({.name = name, .data = "x"});
    write(dir.path() / "x.zip", make_zip(items));
    const fs::path dest = dir.path() / "dest";
    auto got = extract(real_file_ops(), dir.path() / "x.zip", dest);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), display(dir.path() / "x.zip") + ": " + c.error);
    // Not even "first.txt" was written, so the clash was found before the first entry was
    // extracted.
    EXPECT_FALSE(fs::exists(dest));
  }
}

TEST(ZipReader, TakesAtMostTheLimitOfEntries) {
  // The last count that is accepted and the first that is refused.
  for (std::uint64_t count : {MAX_ENTRIES, MAX_ENTRIES + 1}) {
    SCOPED_TRACE(count);
    std::vector<ZipItem> items;
    items.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      // The running number makes each name unique, so no clash of names can be the reason for a
      // refusal.
      items.push_back({.name = std::to_string(i), .data = ""});
    }
    MemFileOps ops;
    ops.put("/x.zip", make_zip(items));
    auto reader = ZipReader::open(ops.open("/x.zip").value());
    if (count == MAX_ENTRIES) {
      ASSERT_TRUE(reader) << reader.error();
      EXPECT_EQ(reader->entry_count(), count);
    } else {
      ASSERT_FALSE(reader);
      // The figures are written out, so changing MAX_ENTRIES means changing this text too.
      EXPECT_EQ(reader.error(), "100001 entries, more than the 100000 an archive may hold");
    }
  }
}

// A made-up volume through the files seam: the archive's recorded sizes must fit beside the
// reserve, and when they do not, nothing is unpacked.
TEST(Extract, NeedsRoomForTheRecordedSizesAndTheReserve) {
  // The recorded sizes add up to 600 + 400 + 0 = 1000 bytes. "two" is a run of one letter that
  // deflates to far fewer than 400 bytes, so a check that counted compressed sizes would wrongly
  // find room in the second case.
  const std::string zip = make_zip({{.name = "a/one", .data = std::string(600, 'a')},
                                    {.name = "two", .data = std::string(400, 'b'), .method = 8},
                                    {.name = "empty/", .data = ""}});
  // Exactly enough, then one byte too few.
  for (std::uint64_t free : {RESERVE_BYTES + 1000, RESERVE_BYTES + 999}) {
    SCOPED_TRACE(free);
    MemFileOps ops;
    ops.put("/till/x.zip", zip);
    ops.set_free_space(free);
    auto got = extract(ops, "/till/x.zip", "/till/staging/app");
    if (free == RESERVE_BYTES + 1000) {
      EXPECT_TRUE(got) << got.error();
      EXPECT_EQ(ops.get("/till/staging/app/two"), std::string(400, 'b'));
      continue;
    }
    ASSERT_FALSE(got);
    // The nearest folder that is there names the volume here; on Windows it is the drive.
    EXPECT_EQ(got.error(), "not enough free space on " + display(fs::path("/till")) +
                               ": 1025 MB needed, 1024 MB free");
    // Only the archive and its folder are there: the room is checked before "staging" is created.
    EXPECT_EQ(ops.all(), (std::vector<fs::path>{"/till", "/till/x.zip"}));
  }
}

TEST(FreeSpace, ShowsWholeMegabytesNeededAboveFree) {
  struct Case {
    std::uint64_t bytes;
    std::uint64_t free;
    std::string error;  // empty: there is room
  };
  constexpr std::uint64_t MB = 1024 * 1024;
  // The need is rounded up and the free space down, so a refusal cannot show two equal figures.
  // One byte over 1029 MB reads as 1030 needed against 1029 free. In the last row adding the
  // reserve would overflow 64 bits; the need is held at the largest value, shown as 2^44 MB,
  // instead of wrapping to a small sum that would seem to fit.
  const Case cases[] = {
      {0, RESERVE_BYTES, ""},
      {0, RESERVE_BYTES - 1, "not enough free space on /v: 1024 MB needed, 1023 MB free"},
      {5 * MB, RESERVE_BYTES + 5 * MB, ""},
      {5 * MB + 1, RESERVE_BYTES + 5 * MB,
       "not enough free space on /v: 1030 MB needed, 1029 MB free"},
      {UINT64_MAX, UINT64_MAX - 1,
       "not enough free space on /v: 17592186044416 MB needed, "
       "17592186044415 MB free"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    MemFileOps ops;
    // An empty file is enough to make the folder "/v" exist, and the message names that folder.
    ops.put("/v/f", "");
    ops.set_free_space(c.free);
    auto got = check_free_space(ops, "/v", c.bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace kestrun::files
