// Downloads over HTTPS from the tests' local server: the cache costs no request, failures are
// retried 2 s and 4 s apart, and bad certificates, cut and stalled bodies fail.
#include <chrono>
#include <fstream>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fetch/fetch.h"
#include "fetch/https.h"
#include "testing/https_server.h"
#include "testing/temp_dir.h"
#include "util/file.h"

namespace kestrun::fetch {
namespace {

constexpr std::string_view ABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr std::string_view ABC_UPPER =
    "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";

void write(const std::filesystem::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary) << content;
}

struct Waits {
  std::vector<long long> ms;
  Wait fn() {
    return [this](std::chrono::milliseconds d) { ms.push_back(d.count()); };
  }
};

std::size_t entries(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(HttpsDownload, CacheHitCostsNoRequest) {
  TestHttpsServer server;
  write(server.root() / "a.zip", "abc");
  TempDir dir;
  auto dest = dir.path() / "a.zip";
  ASSERT_TRUE(download(server.url("a.zip"), ABC, dest));
  EXPECT_EQ(server.count("a.zip"), 1);
  auto again = download(server.url("a.zip"), ABC_UPPER, dest);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(server.count("a.zip"), 1);
  EXPECT_EQ(read_file(dest).value(), "abc");
}

TEST(HttpsDownload, WrongContentFailsThreeTimes) {
  TestHttpsServer server;
  write(server.root() / "a.zip", "abc");
  server.behave("a.zip", "wrong");
  TempDir dir;
  Waits waits;
  std::string url = server.url("a.zip");
  auto got = download(url, ABC_UPPER, dir.path() / "a.zip", waits.fn());
  ASSERT_FALSE(got);
  std::string wrong = hex([] {
    Sha256 s;
    s.update("\x9e" "bc");
    return s.finish();
  }());
  EXPECT_EQ(got.error(), fmt::format("{}: sha256 is {}, the manifest says {}", url, wrong,
                                     ABC_UPPER));
  EXPECT_EQ(server.count("a.zip"), 3);
  EXPECT_EQ(waits.ms, (std::vector<long long>{2000, 4000}));
  EXPECT_EQ(entries(dir.path()), 0u);
}

TEST(HttpsDownload, RealWaitsBetweenAttempts) {
  TestHttpsServer server;
  write(server.root() / "a.zip", "abc");
  server.behave("a.zip", "500");
  TempDir dir;
  auto start = std::chrono::steady_clock::now();
  auto got = download(server.url("a.zip"), ABC, dir.path() / "a.zip");
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with(server.url("a.zip") + ": ")) << got.error();
  EXPECT_NE(got.error().find("500"), std::string::npos) << got.error();
  EXPECT_EQ(server.count("a.zip"), 3);
  EXPECT_GE(waited, 6.0);  // 2 s, then 4 s
}

TEST(HttpsDownload, RecoversOnALaterAttempt) {
  TestHttpsServer server;
  std::string big(3'000'000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 % 251);
  write(server.root() / "big.bin", big);
  Sha256 sha;
  sha.update(big);
  std::string digest = hex(sha.finish());
  server.behave("big.bin", "500,cut,ok");
  TempDir dir;
  Waits waits;
  auto got = download(server.url("big.bin"), digest, dir.path() / "big.bin", waits.fn());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(waits.ms, (std::vector<long long>{2000, 4000}));
  EXPECT_EQ(read_file(dir.path() / "big.bin").value(), big);
}

TEST(HttpsOpen, Failures) {
  TestHttpsServer server;
  write(server.root() / "a.txt", "abcdef");
  server.behave("cut.txt", "cut");
  write(server.root() / "cut.txt", std::string(1'000'000, 'c'));

  auto missing = open(server.url("missing.txt"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with(server.url("missing.txt") + ": ")) << missing.error();
  EXPECT_NE(missing.error().find("404"), std::string::npos) << missing.error();

  auto cut = open(server.url("cut.txt"));
  ASSERT_TRUE(cut) << cut.error();
  char buf[4096];
  Result<std::size_t> n;
  while ((n = (*cut)->read(buf)) && *n > 0) {
  }
  ASSERT_FALSE(n) << "a cut body must not read as complete";
  EXPECT_NE(n.error().find("remaining"), std::string::npos) << n.error();

  TestHttpsServer untrusted(false);
  write(untrusted.root() / "a.txt", "abc");
  auto bad_cert = open(untrusted.url("a.txt"));
  ASSERT_FALSE(bad_cert);
  EXPECT_TRUE(bad_cert.error().starts_with(untrusted.url("a.txt") + ": ")) << bad_cert.error();
  EXPECT_NE(bad_cert.error().find("certificate"), std::string::npos) << bad_cert.error();
}

TEST(HttpsOpen, RedirectsAreFollowed) {
  TestHttpsServer server;
  write(server.root() / "real.txt", "abc");
  server.behave("moved.txt", "redirect:/real.txt");
  auto r = open(server.url("moved.txt"));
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
  https::set_time_limit_for_tests(std::chrono::milliseconds(1500));
  auto start = std::chrono::steady_clock::now();
  TempDir dir;
  Waits waits;
  auto got = download(server.url("slow.bin"), ABC, dir.path() / "slow.bin", waits.fn());
  https::set_time_limit_for_tests(https::TIME_LIMIT);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with(server.url("slow.bin") + ": ")) << got.error();
  EXPECT_NE(got.error().find("timed out"), std::string::npos) << got.error();
  EXPECT_EQ(server.count("slow.bin"), 3);
  EXPECT_LT(took, 30.0);  // three 1.5 s limits, not three stalls forever
}

}  // namespace
}  // namespace kestrun::fetch
