// Opening local locations and downloading from them: the cache, the scheme check, a single
// attempt for local paths, the digest check and the rename into place.
#include "fetch/fetch.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "util/file.h"
#include "util/text.h"

namespace kestrun::fetch {
namespace {

constexpr std::string_view ABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr std::string_view XYZ = "3608bca1e44ea6c4d268eb6db02260269892c0b42b86bbf1e77a6fa16c3c9282";

void write(const std::filesystem::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary) << content;
}

std::string slurp(const std::filesystem::path& p) { return read_file(p).value(); }

std::vector<std::string> names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(display(e.path().filename()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Waits {
  std::vector<long long> ms;
  Wait fn() {
    return [this](std::chrono::milliseconds d) { ms.push_back(d.count()); };
  }
};

std::string read_all(Reader& r) {
  std::string out;
  char buf[3];
  while (true) {
    auto n = r.read(buf);
    EXPECT_TRUE(n) << n.error();
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(Open, LocalPathsPlainAndFileScheme) {
  TempDir dir;
  write(dir.path() / "m.json", "abcdefg");
  std::string plain = display(dir.path() / "m.json");
  for (const std::string& loc : {plain, "file://" + plain}) {
    auto r = open(loc);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_all(**r), "abcdefg") << loc;
  }
  std::string missing = display(dir.path() / "nope.json");
  auto r = open("file://" + missing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(missing + ": ")) << r.error();
}

TEST(Download, FromALocalPath) {
  TempDir dir;
  write(dir.path() / "src", "abc");
  auto dest = dir.path() / "cache" / "deeper" / "a.zip";
  Waits waits;
  auto got = download(display(dir.path() / "src"), ABC, dest, waits.fn());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(slurp(dest), "abc");
  EXPECT_EQ(names(dest.parent_path()), std::vector<std::string>{"a.zip"});
  EXPECT_TRUE(waits.ms.empty());
}

TEST(Download, VerifiedDestinationIsNotFetchedAgain) {
  TempDir dir;
  auto dest = dir.path() / "a.zip";
  write(dest, "abc");
  // The source does not exist: any attempt to fetch would fail.
  auto got = download("https://localhost:1/a.zip",
                      "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", dest);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(slurp(dest), "abc");
}

TEST(Download, WrongDestinationIsReplaced) {
  TempDir dir;
  write(dir.path() / "src", "abc");
  auto dest = dir.path() / "a.zip";
  write(dest, "old and wrong");
  ASSERT_TRUE(download("file://" + display(dir.path() / "src"), ABC, dest));
  EXPECT_EQ(slurp(dest), "abc");
}

TEST(Download, OtherSchemesAreRefusedBeforeAnyFile) {
  TempDir dir;
  auto dest = dir.path() / "cache" / "a.zip";
  Waits waits;
  for (const char* url : {"ftp://example.com/a.zip", "http://example.com/a.zip", "HTTPS://x/a"}) {
    auto got = download(url, ABC, dest, waits.fn());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), fmt::format("{}: only https:// or a local path", url));
  }
  EXPECT_TRUE(names(dest.parent_path()).empty());
  EXPECT_TRUE(waits.ms.empty());
}

TEST(Download, MissingLocalPathFailsOnceAtOnce) {
  TempDir dir;
  Waits waits;
  std::string src = display(dir.path() / "missing.zip");
  auto got = download(src, ABC, dir.path() / "a.zip", waits.fn());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with(src + ": ")) << got.error();
  EXPECT_TRUE(waits.ms.empty());
}

TEST(Download, MismatchLeavesNothingBehind) {
  TempDir dir;
  write(dir.path() / "src", "xyz");
  std::string src = display(dir.path() / "src");
  auto dest = dir.path() / "out" / "a.zip";
  Waits waits;
  auto got = download(src, "BA7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015AD",
                      dest, waits.fn());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), fmt::format("{}: sha256 is {}, the manifest says {}", src, XYZ,
                                     "BA7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015AD"));
  EXPECT_TRUE(waits.ms.empty());
  EXPECT_TRUE(names(dest.parent_path()).empty());

  // A file:// location counts as remote: three attempts, 2 s and 4 s apart.
  got = download("file://" + src, ABC, dest, waits.fn());
  ASSERT_FALSE(got);
  EXPECT_EQ(waits.ms, (std::vector<long long>{2000, 4000}));
  EXPECT_TRUE(names(dest.parent_path()).empty());
}

TEST(Download, FolderInTheWayFailsAtTheRename) {
  TempDir dir;
  write(dir.path() / "src", "abc");
  auto dest = dir.path() / "a.zip";
  std::filesystem::create_directories(dest / "inside");
  auto got = download(display(dir.path() / "src"), ABC, dest);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with(display(dest) + ": ")) << got.error();
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"a.zip", "src"}));
  EXPECT_TRUE(std::filesystem::is_directory(dest / "inside"));
}

TEST(Download, EmptyFile) {
  TempDir dir;
  write(dir.path() / "src", "");
  auto dest = dir.path() / "e";
  auto got = download(display(dir.path() / "src"),
                      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", dest);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(std::filesystem::file_size(dest), 0u);
}

}  // namespace
}  // namespace kestrun::fetch
