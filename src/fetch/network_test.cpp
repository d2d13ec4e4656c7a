// The network seam: the real network reads local locations through the files it was made with,
// so a download between two places in memory touches no disk; and the in-memory network the
// tests use serves, fails and counts as it promises.
#include "fetch/network.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fetch/fetch.h"
#include "files/mem_file_ops.h"
#include "testing/digests.h"
#include "testing/fake_clock.h"
#include "testing/faulty_file_ops.h"
#include "testing/mem_network.h"
#include "util/sha256.h"
#include "util/text.h"

namespace kestrun::fetch {
namespace {

using testing_digests::ABC;

using std::chrono::milliseconds;

// Everything behind a location, or the error of opening or reading it.
Result<std::string> read_all(Network& network, std::string_view location) {
  auto reader = TRY(network.open(location));
  std::string out;
  char buf[3];
  while (true) {
    auto n = reader->read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(RealNetwork, ReadsLocalPathsThroughItsFiles) {
  files::MemFileOps mem;
  mem.put("/pub/m.json", "abcdefg");
  (void)mem.create_directories("/pub/folder");
  RealNetwork network(mem);
  const struct {
    std::string location;
    std::string want;  // the bytes, or the error
    bool ok;
  } cases[] = {
      {"/pub/m.json", "abcdefg", true},
      {"file:///pub/m.json", "abcdefg", true},
      // The error names the path, without the scheme.
      {"/pub/missing.json", "/pub/missing.json: no such file or folder", false},
      {"file:///pub/missing.json", "/pub/missing.json: no such file or folder", false},
      {"/pub/folder", "/pub/folder: is a folder", false},
  };
  for (const auto& c : cases) {
    auto got = read_all(network, c.location);
    ASSERT_EQ(got.has_value(), c.ok) << c.location;
    EXPECT_EQ(got ? *got : got.error(), c.want) << c.location;
  }
}

TEST(RealNetwork, ADownloadBetweenTwoPlacesInMemory) {
  files::MemFileOps mem;
  mem.put("/pub/a.zip", "abc");
  RealNetwork network(mem);
  FakeClock clock;
  auto got = download(mem, network, "/pub/a.zip", ABC, "/cache/uv/a.zip", clock);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(mem.get("/cache/uv/a.zip"), "abc");
  EXPECT_EQ(mem.all(), (std::vector<std::filesystem::path>{"/cache", "/cache/uv", "/cache/uv/a.zip",
                                                           "/pub", "/pub/a.zip"}));
}

TEST(MemNetwork, ServesFailsAndCountsEachLocation) {
  MemNetwork network;
  const std::string a = "https://h.example/a.zip";
  const std::string b = "https://h.example/b.zip";
  network.serve(a, "abc");
  network.fail(a, "HTTP status 503", 2);
  network.fail(b, "connection refused");
  const struct {
    std::string location;
    std::string want;
    bool ok;
  } opens[] = {
      {a, a + ": HTTP status 503", false},
      {a, a + ": HTTP status 503", false},
      {a, "abc", true},
      {a, "abc", true},
      {b, b + ": connection refused", false},
      {b, b + ": connection refused", false},
      {"https://h.example/c.zip", "https://h.example/c.zip: not served", false},
  };
  for (std::size_t i = 0; i < std::size(opens); ++i) {
    auto got = read_all(network, opens[i].location);
    ASSERT_EQ(got.has_value(), opens[i].ok) << "open " << i;
    EXPECT_EQ(got ? *got : got.error(), opens[i].want) << "open " << i;
  }
  EXPECT_EQ(network.opens(a), 4);
  EXPECT_EQ(network.opens(b), 2);
  EXPECT_EQ(network.opens("https://h.example/never"), 0);
  EXPECT_EQ(network.all_opens(), 7);
}

TEST(MemNetwork, ADownloadIsRetriedThroughIt) {
  files::MemFileOps mem;
  MemNetwork network;
  const std::string url = "https://h.example/a.zip";
  network.serve(url, "abc");
  network.fail(url, "HTTP status 503", 2);
  FakeClock clock;
  auto got = download(mem, network, url, ABC, "/cache/a.zip", clock);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(mem.get("/cache/a.zip"), "abc");
  EXPECT_EQ(network.opens(url), 3);
  EXPECT_EQ(clock.sleeps, (std::vector<milliseconds>{milliseconds(2000), milliseconds(4000)}));
}

// The file a download leaves comes with the digest computed on the way, in lower case whatever
// case the manifest used: of the bytes written for a fresh download, of the copy read through
// for one already in the cache (which costs no fetch).
TEST(MemNetwork, ADownloadGivesTheDigestItComputed) {
  std::string upper(ABC);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    const char* what;
    std::optional<std::string> cached;
    int opens;
  } cases[] = {
      {"a fresh download", std::nullopt, 1},
      {"the same bytes in the cache", "abc", 0},
      {"other bytes in the cache", "xyz", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    files::MemFileOps mem;
    if (c.cached) mem.put("/cache/a.zip", *c.cached);
    MemNetwork network;
    const std::string url = "https://h.example/a.zip";
    network.serve(url, "abc");
    FakeClock clock;
    auto got = download(mem, network, url, upper, "/cache/a.zip", clock);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->path, std::filesystem::path("/cache/a.zip"));
    EXPECT_EQ(got->sha256, ABC);
    EXPECT_EQ(mem.get("/cache/a.zip"), "abc");
    EXPECT_EQ(network.opens(url), c.opens);
  }
}

std::string sha_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return hex(sha.finish());
}

// A made-up small volume through the files seam: a download whose length does not fit beside
// the reserve, or whose volume cannot tell its space, fails at once, is not tried again, and
// writes nothing.
TEST(MemNetwork, ADownloadNeedsRoomForItsLength) {
  const std::string url = "https://h.example/a.zip";
  const std::string bytes(1000, 'z');
  const std::string cache = display(std::filesystem::path("/cache"));
  struct Case {
    std::uint64_t free;
    bool asked;         // whether the volume answers
    std::string error;  // empty: downloaded
  };
  const Case cases[] = {
      {files::RESERVE_BYTES + 1000, true, ""},
      {files::RESERVE_BYTES + 999, true,
       "not enough free space on " + cache + ": 1025 MB needed, 1024 MB free"},
      {files::MemFileOps::DEFAULT_FREE_SPACE, false, cache + ": no such device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    files::MemFileOps mem;
    mem.set_free_space(c.free);
    files::FaultyFileOps ops(mem);
    if (!c.asked) ops.fail(files::FaultyFileOps::Op::FreeSpace, "/cache", "no such device");
    MemNetwork network;
    network.serve(url, bytes);
    FakeClock clock;
    auto got = download(ops, network, url, sha_hex(bytes), "/cache/a.zip", clock);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(mem.get("/cache/a.zip"), bytes);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(network.opens(url), 1);
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_TRUE(mem.list("/cache").value().empty());
  }
}

// A location whose content never ends, counting what it hands out.
class EndlessNetwork final : public Network {
 public:
  std::uint64_t handed = 0;
  Result<std::unique_ptr<Reader>> open(std::string_view) override {
    return std::make_unique<Endless>(handed);
  }

 private:
  class Endless final : public Reader {
   public:
    explicit Endless(std::uint64_t& handed) : handed_(handed) {}
    Result<std::size_t> read(std::span<char> buffer) override {
      std::fill(buffer.begin(), buffer.end(), 'x');
      handed_ += buffer.size();
      return buffer.size();
    }

   private:
    std::uint64_t& handed_;
  };
};

TEST(ReadPrefix, ReadsNoMoreThanOneByteBeyondTheLimit) {
  for (std::size_t limit :
       {std::size_t{0}, std::size_t{10}, std::size_t{65536}, std::size_t{200000}}) {
    SCOPED_TRACE(limit);
    EndlessNetwork network;
    auto got = read_prefix(network, "https://h.example/endless", limit);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->size(), limit + 1);
    EXPECT_EQ(network.handed, limit + 1);
    auto whole = read_whole(network, "https://h.example/endless", limit);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error(), fmt::format("https://h.example/endless: more than {} bytes", limit));
  }
}

}  // namespace
}  // namespace kestrun::fetch
