// Downloads continued where an attempt or a run stopped, over the in-memory files and network:
// what the next request asks for, when the partial is thrown away and the download starts again,
// the names partials are kept under and their removal, and the rate cap's sleeps.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "fetch/fetch.h"
#include "fetch/rate_cap.h"
#include "files/mem_file_ops.h"
#include "testing/fake_clock.h"
#include "testing/mem_network.h"
#include "util/sha256.h"
#include "util/text.h"

namespace kestrun::fetch {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

const std::string URL = "https://h.example/deploy/startup.zip";
const fs::path DEST = "/cache/startup/1.4.0/startup.zip";
const std::string V1 = "\"v1\"";
const std::string V2 = "\"v2\"";

// Bytes that differ from place to place, so that a piece out of order changes the digest.
std::string content(std::size_t size, char seed = 0) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 7 + i / 251 + static_cast<std::size_t>(seed)) & 0xff);
  }
  return bytes;
}

std::string offsets(const std::vector<Range>& ranges) {
  std::string out;
  for (const Range& r : ranges) {
    out += std::to_string(r.offset) + (r.if_range.empty() ? "" : " " + r.if_range) + ";";
  }
  return out;
}

// Every path the files hold under the artifact's folder, by name.
std::vector<std::string> left_in(const files::MemFileOps& mem) {
  std::vector<std::string> names;
  for (const fs::path& p : mem.all()) {
    if (p.parent_path() == DEST.parent_path()) names.push_back(p.filename().string());
  }
  return names;
}

// A body cut again and again still gets further with each attempt, and a later run carries on
// from where the last attempt stopped: every request after the first asks for the rest, If-Range
// the validator of the first answer, and the whole arrives once.
TEST(Resume, EachAttemptAndEachRunAsksForTheRest) {
  const std::string bytes = content(200'000);
  const std::string sha = sha256_hex(bytes);
  files::MemFileOps mem;
  MemNetwork net;
  net.serve(URL, bytes, V1);
  net.cut(URL, 50'000, 3);
  FakeClock clock;
  auto first = download(mem, net, URL, sha, DEST, clock);
  ASSERT_FALSE(first);
  const PartialFiles part = partial_files(DEST, sha);
  // The size is the server's (the manifest gives none here).
  EXPECT_EQ(first.error(), URL +
                               ": the connection was reset; 150000 of the file's 200000 bytes "
                               "kept in " +
                               display(part.file) + ": the next run continues from there");
  EXPECT_EQ(mem.get(part.file), bytes.substr(0, 150'000));
  EXPECT_EQ(mem.get(part.validator), V1);

  std::vector<Received> heard;
  auto second =
      download(mem, net, URL, sha, DEST, clock, [&](const Received& r) { heard.push_back(r); });
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->sha256, sha);
  EXPECT_EQ(mem.get(DEST), bytes);
  EXPECT_EQ(offsets(net.ranges(URL)), "0;50000 \"v1\";100000 \"v1\";150000 \"v1\";");
  EXPECT_EQ(left_in(mem), std::vector<std::string>{"startup.zip"});
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.front().bytes, 150'000u);
  EXPECT_EQ(heard.back().bytes, 200'000u);
  EXPECT_EQ(heard.back().resumed, 150'000u);
}

// A partial left by an earlier run, and what the server makes of the request for the rest: each
// answer but a part from exactly there starts again from zero, and the file is right either way.
TEST(Resume, AnswersThatStartAgain) {
  const std::string bytes = content(100'000);
  const std::string changed = content(100'000, 1);
  struct Case {
    const char* what;
    std::string partial;
    std::string served;
    std::string validator;  // the server's now
    bool whole_only;
    const char* asked;  // the requests, in order
    std::size_t resumed;
  };
  const Case cases[] = {
      {"a part from there on", bytes.substr(0, 60'000), bytes, V1, false, "60000 \"v1\";", 60'000},
      {"a server that serves no ranges answers 200", bytes.substr(0, 60'000), bytes, V1, true,
       "60000 \"v1\";", 0},
      {"a changed file, a new validator", bytes.substr(0, 60'000), changed, V2, false,
       "60000 \"v1\";", 0},
      {"a partial longer than the content (416)", bytes + "tail", bytes, V1, false,
       "100004 \"v1\";0;", 0},
      {"a partial as long as the content (416)", bytes, bytes, V1, false, "100000 \"v1\";0;", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sha = sha256_hex(c.served);
    files::MemFileOps mem;
    const PartialFiles part = partial_files(DEST, sha);
    mem.put(part.file, c.partial);
    mem.put(part.validator, V1);
    MemNetwork net;
    net.serve(URL, c.served, c.validator);
    if (c.whole_only) net.whole_only(URL);
    FakeClock clock;
    std::uint64_t resumed = 99;
    auto got =
        download(mem, net, URL, sha, DEST, clock, [&](const Received& r) { resumed = r.resumed; });
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(mem.get(DEST), c.served);
    EXPECT_EQ(offsets(net.ranges(URL)), c.asked);
    EXPECT_EQ(resumed, c.resumed);
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_EQ(left_in(mem), std::vector<std::string>{"startup.zip"});
  }
}

// A partial whose bytes are not the content's (a disk fault, a file changed in place without a
// new validator) makes the whole fail its digest once; it is thrown away with its validator, and
// the next attempt starts from zero.
TEST(Resume, ACorruptPartialFailsOnceAndIsDiscarded) {
  const std::string bytes = content(100'000);
  const std::string sha = sha256_hex(bytes);
  std::string corrupt = bytes.substr(0, 60'000);
  corrupt[1234] ^= 0x55;
  files::MemFileOps mem;
  const PartialFiles part = partial_files(DEST, sha);
  mem.put(part.file, corrupt);
  mem.put(part.validator, V1);
  MemNetwork net;
  net.serve(URL, bytes, V1);
  FakeClock clock;
  auto got = download(mem, net, URL, sha, DEST, clock);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(mem.get(DEST), bytes);
  EXPECT_EQ(offsets(net.ranges(URL)), "60000 \"v1\";0;");
  EXPECT_EQ(clock.sleeps, std::vector<milliseconds>{milliseconds(2000)});
  EXPECT_EQ(left_in(mem), std::vector<std::string>{"startup.zip"});

  // Every attempt wrong: nothing of it is kept for a later run.
  files::MemFileOps other;
  other.put(part.file, corrupt);
  other.put(part.validator, V1);
  MemNetwork wrong;
  wrong.serve(URL, content(100'000, 3), V1);
  auto failed = download(other, wrong, URL, sha, DEST, clock);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(left_in(other).empty());
}

// Nothing is continued without a validator to ask If-Range on: a location that gives none, or a
// validator file that is unusable, starts from zero.
TEST(Resume, NoValidatorNoResume) {
  const std::string bytes = content(100'000);
  const std::string sha = sha256_hex(bytes);
  const PartialFiles part = partial_files(DEST, sha);
  struct Case {
    const char* what;
    std::optional<std::string> kept;
  };
  const Case cases[] = {{"none kept", std::nullopt},
                        {"an empty one", ""},
                        {"one with a line break", "\"v1\"\r\nX-Evil: 1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    files::MemFileOps mem;
    mem.put(part.file, bytes.substr(0, 60'000));
    if (c.kept) mem.put(part.validator, *c.kept);
    MemNetwork net;
    net.serve(URL, bytes, V1);
    FakeClock clock;
    auto got = download(mem, net, URL, sha, DEST, clock);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(offsets(net.ranges(URL)), "0;");
    EXPECT_EQ(mem.get(DEST), bytes);
  }
  // A server without validators: a cut body's partial is not continued by the next attempt.
  files::MemFileOps mem;
  MemNetwork net;
  net.serve(URL, bytes);
  net.cut(URL, 50'000);
  FakeClock clock;
  auto got = download(mem, net, URL, sha, DEST, clock);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(offsets(net.ranges(URL)), "0;0;");
}

TEST(Resume, PartialNamesFollowTheDigest) {
  const PartialFiles part = partial_files(
      "/c/uv/0.5.1/uv.zip", "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789");
  EXPECT_EQ(part.file, fs::path("/c/uv/0.5.1/uv.zip.part-abcdef0123456789"));
  EXPECT_EQ(part.validator, fs::path("/c/uv/0.5.1/uv.zip.part-abcdef0123456789.validator"));
  EXPECT_EQ(part.next, fs::path("/c/uv/0.5.1/uv.zip.part-abcdef0123456789.next"));
}

// Only plain files named as partials go; links and folders of such names, the artifact itself
// and the kept partial with what lies beside it stay.
TEST(Resume, RemovePartialsTakesOnlyPlainPartialFiles) {
  files::MemFileOps mem;
  const fs::path dir = "/cache/startup/1.3.0";
  mem.put(dir / "startup.zip", "zip");
  mem.put(dir / "startup.zip.part-1111111111111111", "p");
  mem.put(dir / "startup.zip.part-1111111111111111.validator", "v");
  mem.put(dir / "startup.zip.part-2222222222222222", "p");
  mem.put(dir / "startup.zip.part-2222222222222222.validator", "v");
  mem.put(dir / "startup.zip.part-2222222222222222.next", "n");
  mem.put(dir / "startup.zip.part-4242", "an older run's");
  mem.put("/elsewhere/x.part-3333/file", "outside");
  mem.link(dir / "linked.part-3333", "/elsewhere/x.part-3333");
  mem.put(dir / "folder.part-4444/inner", "i");
  remove_partials(mem, dir, dir / "startup.zip.part-1111111111111111");
  std::vector<std::string> left;
  for (const fs::path& p : mem.all()) {
    if (p.parent_path() == dir) left.push_back(p.filename().string());
  }
  EXPECT_EQ(left, (std::vector<std::string>{"folder.part-4444", "linked.part-3333", "startup.zip",
                                            "startup.zip.part-1111111111111111",
                                            "startup.zip.part-1111111111111111.validator"}));
  EXPECT_EQ(mem.get("/elsewhere/x.part-3333/file"), "outside");
  remove_partials(mem, dir);
  EXPECT_FALSE(mem.get(dir / "startup.zip.part-1111111111111111"));
  EXPECT_EQ(mem.get(dir / "startup.zip"), "zip");
}

// An artifact whose own name holds ".part-" is no partial, in the planned version's folder or in
// another (the rollback copy, the gateway's cached release).
TEST(Resume, AnArtifactNamedWithPartIsNoPartial) {
  files::MemFileOps mem;
  const fs::path dir = "/cache/startup/1.3.0";
  for (const char* name :
       {"pos.part-1.zip", "tool.part-final", "pos.part-", "x.part-1.zip.next",
        "pos.part-1.zip.part-0123456789abcdef", "pos.part-1.zip.part-0123456789abcdef.validator"}) {
    mem.put(dir / name, "x");
  }
  remove_partials(mem, dir);
  std::vector<std::string> left;
  for (const fs::path& p : mem.all()) {
    if (p.parent_path() == dir) left.push_back(p.filename().string());
  }
  EXPECT_EQ(left, (std::vector<std::string>{"pos.part-", "pos.part-1.zip", "tool.part-final",
                                            "x.part-1.zip.next"}));
}

milliseconds slept(const FakeClock& clock) {
  return std::accumulate(clock.sleeps.begin(), clock.sleeps.end(), milliseconds(0));
}

// The cap sleeps out each one-second window that holds more than its share: N bytes at R per
// second take (ceil(N / R) - 1) s of sleep when the line itself is instant, and a pause that
// outlasts a window earns no burst after it.
TEST(RateCap, SleepsOutEachFullWindow) {
  struct Case {
    std::uint64_t rate;
    std::vector<std::uint64_t> pieces;
    milliseconds sleep;
  };
  const Case cases[] = {
      {1024, {1024}, milliseconds(0)},
      {1024, {1025}, milliseconds(1000)},
      {1024, {4096, 4096, 2048}, milliseconds(9000)},
      {1000, {300, 300, 300, 300}, milliseconds(1000)},
      {1 << 20, {std::uint64_t{8} << 20}, milliseconds(7000)},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    RateCap cap(clock, c.rate);
    for (std::uint64_t piece : c.pieces) cap.take(piece);
    EXPECT_EQ(slept(clock), c.sleep) << c.rate << " " << c.pieces.size();
  }
  FakeClock clock;
  RateCap cap(clock, 1000);
  cap.take(1000);
  clock.advance(milliseconds(5000));
  cap.take(1000);
  EXPECT_TRUE(clock.sleeps.empty());
  // Time the line itself took counts: only the rest of the window is slept.
  clock.advance(milliseconds(400));
  cap.take(1);
  EXPECT_EQ(clock.sleeps, std::vector<milliseconds>{milliseconds(600)});
}

// A capped download reads at most a window's share at a time and sleeps through the run's clock;
// a resumed one is charged only for what crosses the line.
TEST(RateCap, HoldsADownloadAndOnlyTheRestOfAResumedOne) {
  const std::string bytes = content(10 * 1024);
  const std::string sha = sha256_hex(bytes);
  files::MemFileOps mem;
  MemNetwork net;
  net.serve(URL, bytes, V1);
  FakeClock clock;
  RateCap cap(clock, 1024);
  auto got = download(mem, net, URL, sha, DEST, clock, {}, &cap);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(slept(clock), milliseconds(9000));

  files::MemFileOps again;
  const PartialFiles part = partial_files(DEST, sha);
  again.put(part.file, bytes.substr(0, 8 * 1024));
  again.put(part.validator, V1);
  FakeClock later;
  RateCap slow(later, 1024);
  auto resumed = download(again, net, URL, sha, DEST, later, {}, &slow);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(again.get(DEST), bytes);
  EXPECT_EQ(slept(later), milliseconds(1000));
}

}  // namespace
}  // namespace kestrun::fetch
