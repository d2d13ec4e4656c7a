// Opening local locations through the real network and downloading from them: the cache, the
// scheme check, a single attempt for local paths, the digest check and the rename into place.
#include "fetch/fetch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "testing/digests.h"
#include "testing/fake_clock.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "util/text.h"

namespace kestrun::fetch {
namespace {

using testing_digests::ABC;
using testing_digests::XYZ;

using std::chrono::milliseconds;
using testing_files::read;
using testing_files::write;

// Directory iteration has no fixed order, so the names are sorted to let a test compare them with
// a literal list. The whole folder is listed, so a leftover partial or validator shows up beside
// the expected names.
std::vector<std::string> names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(display(e.path().filename()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Local paths on the disk, read as the tool reads them.
RealNetwork& disk() {
  // Built at the first call and shared by the tests in this file that open local files.
  static RealNetwork network(files::real_file_ops());
  return network;
}

std::string read_all(Reader& r) {
  std::string out;
  // Smaller than the content on purpose: the seven bytes of "abcdefg" cannot come in one read, so
  // a reader that loses its place between calls is caught.
  char buf[3];
  while (true) {
    auto n = r.read(buf);
    EXPECT_TRUE(n) << n.error();
    // EXPECT_TRUE does not end the function, so a failed read has to return here too, before its
    // missing count is used. A count of zero is the end of the content.
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(LocationRule, SchemesAndAttempts) {
  struct Case {
    std::string_view location;
    bool taken;
    std::size_t attempts;
  };
  const Case cases[] = {
      {"https://example.com/deploy/manifest.json", true, 3},
      {"file://C:/deploy/manifest.json", true, 3},
      {"file:///srv/m.json", true, 3},
      {"C:\\deploy\\manifest.json", true, 1},
      {"manifest.json", true, 1},
      {"", true, 1},
      {"ftp://example.com/m.json", false, 3},
      {"http://example.com/m.json", false, 3},
      {"HTTPS://example.com/m.json", false, 3},
      {"a://b", false, 3},
  };
  for (const Case& c : cases) {
    auto taken = check_scheme(c.location);
    EXPECT_EQ(taken.has_value(), c.taken) << c.location;
    if (!taken) {
      EXPECT_EQ(taken.error(), fmt::format("{}: only https:// or a local path", c.location));
    }
    EXPECT_EQ(attempts_for(c.location), c.attempts) << c.location;
  }
}

TEST(LocationRule, RetriesStopAtTheFirstSuccess) {
  struct Case {
    std::string_view location;
    int fail_first;  // how many calls fail before one succeeds
    int calls;
    std::vector<milliseconds> sleeps;
    bool ok;
  };
  // With five failures asked for, an https location stops after calls 1, 2 and 3, having slept
  // 2000 ms and 4000 ms; nothing is slept after the third, as no attempt follows it. The plain
  // path stops after its first call with no sleep.
  const Case cases[] = {
      {"https://h/m.json", 0, 1, {}, true},
      {"https://h/m.json", 1, 2, {milliseconds(2000)}, true},
      {"file://m.json", 2, 3, {milliseconds(2000), milliseconds(4000)}, true},
      {"https://h/m.json", 5, 3, {milliseconds(2000), milliseconds(4000)}, false},
      {"m.json", 5, 1, {}, false},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    int calls = 0;
    Result<int> got = with_retries(c.location, clock, [&]() -> Result<int> {
      ++calls;
      // The count is raised before this test, so fail_first = 1 fails call 1 and lets call 2
      // return 2. Numbering each failure lets the check below tell the last error from an earlier
      // one.
      if (calls <= c.fail_first) return fail(fmt::format("failure {}", calls));
      return calls;
    });
    EXPECT_EQ(calls, c.calls) << c.location << " " << c.fail_first;
    EXPECT_EQ(clock.sleeps, c.sleeps) << c.location << " " << c.fail_first;
    ASSERT_EQ(got.has_value(), c.ok) << c.location;
    // The last call's outcome is the result.
    EXPECT_EQ(got ? fmt::format("ok {}", *got) : got.error(),
              c.ok ? fmt::format("ok {}", c.calls) : fmt::format("failure {}", c.calls));
  }
}

TEST(RealNetwork, LocalPathsPlainAndFileScheme) {
  TempDir dir;
  write(dir.path() / "m.json", "abcdefg");
  std::string plain = display(dir.path() / "m.json");
  for (const std::string& loc : {plain, "file://" + plain}) {
    auto r = disk().open(loc);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_all(**r), "abcdefg") << loc;
  }
  std::string missing = display(dir.path() / "nope.json");
  auto r = disk().open("file://" + missing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(missing + ": ")) << r.error();
}

TEST(Download, FromALocalPath) {
  TempDir dir;
  write(dir.path() / "src", "abc");
  // Neither folder exists yet, so the download has to create both before it can write.
  auto dest = dir.path() / "cache" / "deeper" / "a.zip";
  FakeClock clock;
  auto got =
      download(files::real_file_ops(), disk(), display(dir.path() / "src"), ABC, dest, clock);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(read(dest), "abc");
  // The partial file lives in this same folder while the download runs; finding the destination
  // alone shows it was renamed, not copied.
  EXPECT_EQ(names(dest.parent_path()), std::vector<std::string>{"a.zip"});
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST(Download, VerifiedDestinationIsNotFetchedAgain) {
  TempDir dir;
  auto dest = dir.path() / "a.zip";
  write(dest, "abc");
  // The source does not exist: any attempt to fetch would fail.
  FakeClock clock;
  // The digest is given in upper case, so the match with the existing file must ignore case.
  // Otherwise the download would go on to the unreachable location and fail.
  auto got =
      download(files::real_file_ops(), disk(), "https://localhost:1/a.zip",
               "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", dest, clock);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(read(dest), "abc");
}

TEST(Download, WrongDestinationIsReplaced) {
  TempDir dir;
  write(dir.path() / "src", "abc");
  auto dest = dir.path() / "a.zip";
  write(dest, "old and wrong");
  FakeClock clock;
  ASSERT_TRUE(download(files::real_file_ops(), disk(), "file://" + display(dir.path() / "src"), ABC,
                       dest, clock));
  EXPECT_EQ(read(dest), "abc");
}

TEST(Download, OtherSchemesAreRefusedBeforeAnyFile) {
  TempDir dir;
  auto dest = dir.path() / "cache" / "a.zip";
  FakeClock clock;
  for (const char* url : {"ftp://example.com/a.zip", "http://example.com/a.zip", "HTTPS://x/a"}) {
    auto got = download(files::real_file_ops(), disk(), url, ABC, dest, clock);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), fmt::format("{}: only https:// or a local path", url));
  }
  EXPECT_TRUE(names(dest.parent_path()).empty());
  // attempts_for gives these locations three attempts, so an empty list shows that the refusal is
  // not retried.
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST(Download, MissingLocalPathFailsOnceAtOnce) {
  TempDir dir;
  FakeClock clock;
  std::string src = display(dir.path() / "missing.zip");
  auto got = download(files::real_file_ops(), disk(), src, ABC, dir.path() / "a.zip", clock);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with(src + ": ")) << got.error();
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST(Download, MismatchLeavesNothingBehind) {
  TempDir dir;
  write(dir.path() / "src", "xyz");
  std::string src = display(dir.path() / "src");
  auto dest = dir.path() / "out" / "a.zip";
  FakeClock clock;
  auto got =
      download(files::real_file_ops(), disk(), src,
               "BA7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015AD", dest, clock);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            fmt::format("{}: sha256 is {}, the manifest says {}", src, XYZ,
                        "BA7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015AD"));
  EXPECT_TRUE(clock.sleeps.empty());
  EXPECT_TRUE(names(dest.parent_path()).empty());

  // A file:// location counts as remote: three attempts, 2 s and 4 s apart.
  got = download(files::real_file_ops(), disk(), "file://" + src, ABC, dest, clock);
  ASSERT_FALSE(got);
  EXPECT_EQ(clock.sleeps, (std::vector<milliseconds>{milliseconds(2000), milliseconds(4000)}));
  EXPECT_TRUE(names(dest.parent_path()).empty());
}

TEST(Download, FolderInTheWayFailsAtTheRename) {
  TempDir dir;
  write(dir.path() / "src", "abc");
  auto dest = dir.path() / "a.zip";
  std::filesystem::create_directories(dest / "inside");
  FakeClock clock;
  auto got =
      download(files::real_file_ops(), disk(), display(dir.path() / "src"), ABC, dest, clock);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with(display(dest) + ": ")) << got.error();
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"a.zip", "src"}));
  EXPECT_TRUE(std::filesystem::is_directory(dest / "inside"));
}

TEST(Download, EmptyFile) {
  TempDir dir;
  write(dir.path() / "src", "");
  auto dest = dir.path() / "e";
  FakeClock clock;
  auto got =
      download(files::real_file_ops(), disk(), display(dir.path() / "src"),
               "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", dest, clock);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(std::filesystem::file_size(dest), 0u);
}

}  // namespace
}  // namespace kestrun::fetch
