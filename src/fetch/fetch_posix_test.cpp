// Downloads over HTTPS from the tests' local server: the cache costs no request, failures are
// retried 2 s and 4 s apart, and bad certificates, statuses other than success, cut and stalled
// bodies fail.
#include <chrono>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fetch/fetch.h"
#include "fetch/https.h"
#include "testing/digests.h"
#include "testing/fake_clock.h"
#include "testing/files.h"
#include "testing/https_server.h"
#include "testing/temp_dir.h"

namespace kestrun::fetch {
namespace {

using testing_digests::ABC;

constexpr std::string_view ABC_UPPER =
    "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";

using std::chrono::milliseconds;
using testing_files::read;
using testing_files::write;

const std::vector<milliseconds> TWO_WAITS = {milliseconds(2000), milliseconds(4000)};

std::size_t entries(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(HttpsDownload, CacheHitCostsNoRequest) {
  TestHttpsServer server;
  RealNetwork net = server.network();
  write(server.root() / "a.zip", "abc");
  TempDir dir;
  auto dest = dir.path() / "a.zip";
  FakeClock clock;
  ASSERT_TRUE(download(files::real_file_ops(), net, server.url("a.zip"), ABC, dest, clock));
  EXPECT_EQ(server.count("a.zip"), 1);
  auto again = download(files::real_file_ops(), net, server.url("a.zip"), ABC_UPPER, dest, clock);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(server.count("a.zip"), 1);
  EXPECT_EQ(read(dest), "abc");
}

TEST(HttpsDownload, WrongContentFailsThreeTimes) {
  TestHttpsServer server;
  RealNetwork net = server.network();
  write(server.root() / "a.zip", "abc");
  server.behave("a.zip", "wrong");
  TempDir dir;
  FakeClock clock;
  std::string url = server.url("a.zip");
  auto got = download(files::real_file_ops(), net, url, ABC_UPPER, dir.path() / "a.zip", clock);
  ASSERT_FALSE(got);
  std::string wrong = hex([] {
    Sha256 s;
    s.update(
        "\x9e"
        "bc");
    return s.finish();
  }());
  EXPECT_EQ(got.error(),
            fmt::format("{}: sha256 is {}, the manifest says {}", url, wrong, ABC_UPPER));
  EXPECT_EQ(server.count("a.zip"), 3);
  EXPECT_EQ(clock.sleeps, TWO_WAITS);
  EXPECT_EQ(entries(dir.path()), 0u);
}

TEST(HttpsDownload, RealWaitsBetweenAttempts) {
  TestHttpsServer server;
  RealNetwork net = server.network();
  write(server.root() / "a.zip", "abc");
  server.behave("a.zip", "500");
  TempDir dir;
  auto start = std::chrono::steady_clock::now();
  auto got = download(files::real_file_ops(), net, server.url("a.zip"), ABC, dir.path() / "a.zip",
                      real_clock());
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with(server.url("a.zip") + ": ")) << got.error();
  EXPECT_NE(got.error().find("500"), std::string::npos) << got.error();
  EXPECT_EQ(server.count("a.zip"), 3);
  EXPECT_GE(waited, 6.0);  // 2 s, then 4 s
}

TEST(HttpsDownload, RecoversOnALaterAttempt) {
  TestHttpsServer server;
  RealNetwork net = server.network();
  std::string big(3'000'000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 % 251);
  write(server.root() / "big.bin", big);
  Sha256 sha;
  sha.update(big);
  std::string digest = hex(sha.finish());
  server.behave("big.bin", "500,cut,ok");
  TempDir dir;
  FakeClock clock;
  auto got = download(files::real_file_ops(), net, server.url("big.bin"), digest,
                      dir.path() / "big.bin", clock);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(clock.sleeps, TWO_WAITS);
  EXPECT_EQ(read(dir.path() / "big.bin"), big);
}

// libcurl's side of a resumed download: the attempt after a cut asks for the rest with If-Range
// the ETag of the first answer, and the line carries the file about once; a server that
// ignores ranges, and a file changed on the server, start again and still give the right file.
TEST(HttpsDownload, ACutBodyIsContinued) {
  std::string big(1'000'000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 % 251);
  Sha256 sha;
  sha.update(big);
  const std::string digest = hex(sha.finish());
  struct Case {
    const char* modes;
    bool resumes;
  };
  for (const Case& c : {Case{"cut:600000,ok", true}, Case{"cut:600000,norange", false}}) {
    SCOPED_TRACE(c.modes);
    TestHttpsServer server;
    RealNetwork net = server.network();
    write(server.root() / "big.bin", big);
    server.behave("big.bin", c.modes);
    TempDir dir;
    FakeClock clock;
    auto got = download(files::real_file_ops(), net, server.url("big.bin"), digest,
                        dir.path() / "big.bin", clock);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(read(dir.path() / "big.bin"), big);
    EXPECT_EQ(entries(dir.path()), 1u);
    // The server stops writing after 600000 bytes, but what reached the client before the
    // connection closed may be less (the last TLS records can be lost with it): the second
    // request asks from what arrived.
    const std::string asked = server.requests("big.bin");
    const std::string second = "{\"range\": null, \"if_range\": null}, {\"range\": \"bytes=";
    const std::size_t at = asked.find(second);
    ASSERT_NE(at, std::string::npos) << asked;
    const std::uint64_t from = std::stoull(asked.substr(at + second.size()));
    EXPECT_GT(from, 0u) << asked;
    EXPECT_LE(from, 600'000u) << asked;
    EXPECT_NE(asked.find("-\", \"if_range\": \"", at), std::string::npos) << asked;
    if (c.resumes) {
      EXPECT_EQ(server.sent("big.bin"), 600'000 + big.size() - from);
    } else {
      EXPECT_EQ(server.sent("big.bin"), big.size() + 600'000);
    }
  }
}

// A partial kept from an earlier run under a validator the server no longer has restarts; one
// past the end of the file (416) restarts too.
TEST(HttpsDownload, AStalePartialStartsAgain) {
  const std::string body(100'000, 'k');
  Sha256 sha;
  sha.update(body);
  const std::string digest = hex(sha.finish());
  for (std::string_view kept : {std::string_view("\"old\""), std::string_view()}) {
    TestHttpsServer server;
    RealNetwork net = server.network();
    write(server.root() / "k.bin", body);
    TempDir dir;
    const PartialFiles part = partial_files(dir.path() / "k.bin", digest);
    if (kept.empty()) {
      // The right validator, and a partial longer than the file.
      auto first = net.open(server.url("k.bin"));
      ASSERT_TRUE(first) << first.error();
      write(part.validator, (*first)->validator());
      write(part.file, body + "more");
    } else {
      write(part.validator, std::string(kept));
      write(part.file, body.substr(0, 500));
    }
    FakeClock clock;
    auto got = download(files::real_file_ops(), net, server.url("k.bin"), digest,
                        dir.path() / "k.bin", clock);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(read(dir.path() / "k.bin"), body);
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_EQ(entries(dir.path()), 1u);
  }
}

TEST(HttpsOpen, Failures) {
  TestHttpsServer server;
  RealNetwork net = server.network();
  write(server.root() / "a.txt", "abcdef");
  server.behave("cut.txt", "cut");
  write(server.root() / "cut.txt", std::string(1'000'000, 'c'));

  auto missing = net.open(server.url("missing.txt"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with(server.url("missing.txt") + ": ")) << missing.error();
  EXPECT_NE(missing.error().find("404"), std::string::npos) << missing.error();

  auto cut = net.open(server.url("cut.txt"));
  ASSERT_TRUE(cut) << cut.error();
  char buf[4096];
  Result<std::size_t> n;
  while ((n = (*cut)->read(buf)) && *n > 0) {
  }
  ASSERT_FALSE(n) << "a cut body must not read as complete";
  EXPECT_NE(n.error().find("remaining"), std::string::npos) << n.error();

  // Without the server's authority among the trusted ones, its certificate does not verify.
  RealNetwork system_trust(files::real_file_ops());
  auto bad_cert = system_trust.open(server.url("a.txt"));
  ASSERT_FALSE(bad_cert);
  EXPECT_TRUE(bad_cert.error().starts_with(server.url("a.txt") + ": ")) << bad_cert.error();
  EXPECT_NE(bad_cert.error().find("certificate"), std::string::npos) << bad_cert.error();
}

// The authority a network trusts is its own: another network made with the system's
// authorities alone, before or after it, does not trust the server.
TEST(HttpsOpen, AnAuthorityIsTrustedOnlyByTheNetworkMadeWithIt) {
  TestHttpsServer server;
  write(server.root() / "a.txt", "abc");
  RealNetwork before(files::real_file_ops());
  RealNetwork net = server.network();
  RealNetwork after(files::real_file_ops());
  auto trusted = net.open(server.url("a.txt"));
  ASSERT_TRUE(trusted) << trusted.error();
  for (RealNetwork* other : {&before, &after}) {
    auto refused = other->open(server.url("a.txt"));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();
  }
}

TEST(HttpsOpen, RedirectsAreFollowed) {
  TestHttpsServer server;
  RealNetwork net = server.network();
  write(server.root() / "real.txt", "abc");
  server.behave("moved.txt", "redirect:/real.txt");
  auto r = net.open(server.url("moved.txt"));
  ASSERT_TRUE(r) << r.error();
  char buf[16];
  auto n = (*r)->read(buf);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(std::string_view(buf, *n), "abc");
}

TEST(HttpsOpen, StalledBodyIsBoundedByTheTimeLimit) {
  TestHttpsServer server;
  write(server.root() / "slow.bin", std::string(100000, 's'));
  server.behave("slow.bin", "stall");
  https::Options quick = server.https();
  quick.time_limit = milliseconds(1500);
  RealNetwork quick_net(files::real_file_ops(), quick);
  auto start = std::chrono::steady_clock::now();
  TempDir dir;
  FakeClock clock;
  auto got = download(files::real_file_ops(), quick_net, server.url("slow.bin"), ABC,
                      dir.path() / "slow.bin", clock);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with(server.url("slow.bin") + ": ")) << got.error();
  EXPECT_NE(got.error().find("timed out"), std::string::npos) << got.error();
  EXPECT_EQ(server.count("slow.bin"), 3);
  EXPECT_LT(took, 30.0);  // three 1.5 s limits, not three stalls forever
}

TEST(HttpsOpen, OnlyASuccessStatusOpens) {
  TestHttpsServer server;
  RealNetwork net = server.network();
  write(server.root() / "a.txt", "abc");
  // Statuses outside 200-299 that libcurl does not fail by itself: with a body (300) and
  // without one (304); and the 400s and 500s it does.
  for (int status : {300, 304, 404, 500}) {
    std::string path = fmt::format("s{}.txt", status);
    write(server.root() / path, "abc");
    server.behave(path, fmt::format("status:{}", status));
    auto r = net.open(server.url(path));
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error(), fmt::format("{}: HTTP status {}", server.url(path), status));
  }
  // 204 is a success: an empty body.
  server.behave("empty.txt", "status:204");
  auto empty = net.open(server.url("empty.txt"));
  ASSERT_TRUE(empty) << empty.error();
  char buf[16];
  auto n = (*empty)->read(buf);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 0u);
}

TEST(HttpsDownload, NoSuccessStatusIsRetriedAndLeavesTheDestinationAlone) {
  TestHttpsServer server;
  RealNetwork net = server.network();
  write(server.root() / "a.zip", "abc");
  server.behave("a.zip", "status:304");
  TempDir dir;
  write(dir.path() / "a.zip", "old");
  FakeClock clock;
  auto got =
      download(files::real_file_ops(), net, server.url("a.zip"), ABC, dir.path() / "a.zip", clock);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), server.url("a.zip") + ": HTTP status 304");
  EXPECT_EQ(server.count("a.zip"), 3);
  EXPECT_EQ(clock.sleeps, TWO_WAITS);
  EXPECT_EQ(read(dir.path() / "a.zip"), "old");
}

}  // namespace
}  // namespace kestrun::fetch
