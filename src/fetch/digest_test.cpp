// SHA-256 of files: known digests, empty files, case-blind comparison.
#include "fetch/digest.h"

#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kestrun::fetch {
namespace {

// Hashes each content twice, once from a file through sha256_file and once in memory through
// Sha256, and expects the same digest. The contents cover no data, a short text and one longer
// than the 65536-byte read buffer.
TEST(Sha256File, KnownDigests) {
  TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(200000, 'a'), "2287d207f24a941ff3b56c04c8a25ad56b63e3023207b3bb5b4ac0c9869d74be"},
  };
  for (const auto& [content, want] : cases) {
    auto path = dir.path() / "f";
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before it is read.
    std::ofstream(path, std::ios::binary) << content;
    auto got = sha256_file(path);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, want);
    Sha256 streamed;
    // 200000 bytes make 26 updates, the last of 5575; empty content makes none.
    for (std::size_t i = 0; i < content.size(); i += 7777) {
      streamed.update(std::string_view(content).substr(i, 7777));
    }
    EXPECT_EQ(hex(streamed.finish()), *got);
  }
}

TEST(Sha256File, MissingFileNamesThePath) {
  TempDir dir;
  auto got = sha256_file(dir.path() / "nope");
  ASSERT_FALSE(got);
  // Only the prefix is checked, as the reason after it comes from the system.
  EXPECT_TRUE(got.error().starts_with(display(dir.path() / "nope") + ": ")) << got.error();
}

TEST(Digests, CompareWithoutAsciiCase) {
  EXPECT_TRUE(digests_equal("ABCdef", "abcDEF"));
  EXPECT_FALSE(digests_equal("abc", "abcd"));
  EXPECT_FALSE(digests_equal("abc", "abd"));
}

}  // namespace
}  // namespace kestrun::fetch
