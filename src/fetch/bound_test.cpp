// Downloads held to the content's bound: the manifest's size, or the build's bound without one. A
// body without end stops one byte past it, an announced length that differs is refused before a
// byte is read, and no partial is ever kept that the next attempt could not continue.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fetch/fetch.h"
#include "files/mem_file_ops.h"
#include "testing/fake_clock.h"
#include "testing/mem_network.h"
#include "util/sha256.h"

namespace kestrun::fetch {
namespace {
// Names of its own: the unit tests are compiled in batches with the other tests of the module.
namespace bound {

namespace fs = std::filesystem;

const std::string URL = "https://h.example/deploy/startup.zip";
const fs::path DEST = "/cache/startup/1.4.0/startup.zip";
const std::string V1 = "\"v1\"";

// A server whose body never ends (a chunked answer without a length), with a validator, that
// counts what it handed out and how often it was opened.
class EndlessNetwork final : public Network {
 public:
  std::uint64_t handed = 0;
  int opens = 0;

  Result<std::unique_ptr<Reader>> open(std::string_view) override {
    ++opens;
    return std::unique_ptr<Reader>(std::make_unique<Endless>(*this));
  }

 private:
  class Endless final : public Reader {
   public:
    explicit Endless(EndlessNetwork& net) : net_(net) {}
    Result<std::size_t> read(std::span<char> buffer) override {
      std::memset(buffer.data(), 'z', buffer.size());
      net_.handed += buffer.size();
      return buffer.size();
    }
    std::string validator() const override { return "\"v1\""; }

   private:
    EndlessNetwork& net_;
  };
};

// Every path the files hold under the artifact's folder, by name.
std::vector<std::string> left_in(const files::MemFileOps& mem) {
  std::vector<std::string> names;
  for (const fs::path& p : mem.all()) {
    if (p.parent_path() == DEST.parent_path()) names.push_back(p.filename().string());
  }
  return names;
}

// The attack this is about: a 586-byte artifact whose server sends without end. Each attempt
// reads 587 bytes at most and fails with the manifest's size; nothing is left of it on the disk.
TEST(Bound, AnEndlessBodyStopsOneBytePastTheManifestsSize) {
  files::MemFileOps mem;
  EndlessNetwork net;
  FakeClock clock;
  auto got = download(mem, net, URL, Content("00" + std::string(62, '0'), 586), DEST, clock);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), URL + ": the server sent more than the manifest's 586 bytes");
  EXPECT_EQ(net.opens, 3);
  EXPECT_LE(net.handed, 3u * 587u);
  EXPECT_TRUE(left_in(mem).empty());

  // Without a size, the build's bound holds the same way.
  files::MemFileOps other;
  EndlessNetwork again;
  Content unsized(std::string(64, '0'));
  unsized.bound = 100'000;
  auto bounded = download(other, again, URL, unsized, DEST, clock);
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error(), URL +
                                 ": the server sent more than 100000 bytes, the most this build "
                                 "reads of an artifact without a size");
  EXPECT_LE(again.handed, 3u * 100'001u);
  EXPECT_TRUE(left_in(other).empty());
  EXPECT_EQ(Content("ab").bound, settings::MAX_ARTIFACT_BYTES);
}

// A body exactly as long as the size is taken; a length announced on opening that is not the
// size, or without a size more than the bound, is refused before anything is read or written.
TEST(Bound, TheAnnouncedLengthMustBeTheSize) {
  const std::string bytes(1000, 'b');
  const std::string sha = sha256_hex(bytes);
  struct Case {
    const char* what;
    std::optional<std::uint64_t> size;
    std::uint64_t bound;
    std::string error;  // empty: the download succeeds
  };
  const Case cases[] = {
      {"the size itself", 1000, settings::MAX_ARTIFACT_BYTES, ""},
      {"no size, within the bound", std::nullopt, 1000, ""},
      {"a size too small", 999, settings::MAX_ARTIFACT_BYTES,
       URL + ": 1000 bytes announced, the manifest says 999"},
      {"a size too large", 1001, settings::MAX_ARTIFACT_BYTES,
       URL + ": 1000 bytes announced, the manifest says 1001"},
      {"no size, past the bound", std::nullopt, 999,
       URL + ": 1000 bytes announced, more than the 999 this build reads of an artifact without "
             "a size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    files::MemFileOps mem;
    MemNetwork net;
    net.serve(URL, bytes, V1);
    FakeClock clock;
    Content want(sha, c.size);
    want.bound = c.bound;
    auto got = download(mem, net, URL, want, DEST, clock);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(mem.get(DEST), bytes);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(net.opens(URL), 3);
    EXPECT_TRUE(left_in(mem).empty());
  }
}

// What a cut leaves: a prefix the next attempt continues when the server named a validator, and
// nothing when it named none; a partial longer than the bound (an older kestrun's, say) is not
// continued but removed, and the download starts from zero.
TEST(Bound, APartialIsKeptOnlyWhileTheNextAttemptMayContinueIt) {
  const std::string bytes(200'000, 'c');
  const std::string sha = sha256_hex(bytes);
  const PartialFiles part = partial_files(DEST, sha);
  {
    SCOPED_TRACE("cut with a validator: kept, within the size, and continued");
    files::MemFileOps mem;
    MemNetwork net;
    net.serve(URL, bytes, V1);
    net.cut(URL, 50'000, 3);
    FakeClock clock;
    auto first = download(mem, net, URL, Content(sha, 200'000), DEST, clock);
    ASSERT_FALSE(first);
    EXPECT_EQ(mem.get(part.file), bytes.substr(0, 150'000));
    auto second = download(mem, net, URL, Content(sha, 200'000), DEST, clock);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(mem.get(DEST), bytes);
  }
  {
    SCOPED_TRACE("cut without a validator: nothing kept");
    files::MemFileOps mem;
    MemNetwork net;
    net.serve(URL, bytes);
    net.cut(URL, 50'000, 3);
    FakeClock clock;
    auto got = download(mem, net, URL, Content(sha, 200'000), DEST, clock);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), URL + ": the connection was reset");
    EXPECT_TRUE(left_in(mem).empty());
  }
  {
    SCOPED_TRACE("a partial past the size: removed, and the whole fetched from zero");
    files::MemFileOps mem;
    mem.put(part.file, bytes + std::string(100'000, 'c'));
    mem.put(part.validator, V1);
    MemNetwork net;
    net.serve(URL, bytes, V1);
    FakeClock clock;
    auto got = download(mem, net, URL, Content(sha, 200'000), DEST, clock);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(net.ranges(URL).size(), 1u);
    EXPECT_EQ(net.ranges(URL)[0].offset, 0u);
    EXPECT_EQ(left_in(mem), std::vector<std::string>{"startup.zip"});
  }
}

// With a size, the room is asked for before the location is opened, and for the size alone
// (and the volume's reserve), whatever length the server would announce.
TEST(Bound, TheSizeIsTheRoomAskedForBeforeOpening) {
  const std::string bytes(3 * 1024 * 1024, 'd');
  const std::string sha = sha256_hex(bytes);
  files::MemFileOps mem;
  mem.set_free_space(files::RESERVE_BYTES + bytes.size() - 1);
  MemNetwork net;
  net.serve(URL, bytes, V1);
  FakeClock clock;
  auto got = download(mem, net, URL, Content(sha, bytes.size()), DEST, clock);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            fmt::format("not enough free space on /cache/startup/1.4.0: {} needed, "
                        "{} free",
                        files::megabytes(files::RESERVE_BYTES + bytes.size(), true),
                        files::megabytes(files::RESERVE_BYTES + bytes.size() - 1, false)));
  EXPECT_EQ(net.opens(URL), 0);
  EXPECT_TRUE(clock.sleeps.empty());
  mem.set_free_space(files::RESERVE_BYTES + bytes.size());
  auto fits = download(mem, net, URL, Content(sha, bytes.size()), DEST, clock);
  ASSERT_TRUE(fits) << fits.error();
}

}  // namespace bound
}  // namespace
}  // namespace kestrun::fetch
