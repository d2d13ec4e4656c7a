// SHA-256 of files and data: known digests, empty files, hex, case-blind comparison.
#include "util/sha256.h"

#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kestrun {
namespace {

// Checks digests against known texts, then the hex writing and the comparison they rest on. Each
// content is hashed twice, once from a file by sha256_file and once in pieces through Sha256, and
// both must agree. The failure test compares only the start of the message, because the rest is
// the system's own text.
TEST(Sha256File, KnownDigests) {
  TempDir dir;
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(200000, 'a'),
       "2287d207f24a941ff3b56c04c8a25ad56b63e3023207b3bb5b4ac0c9869d74be"},
  };
  for (const auto& [content, want] : cases) {
    auto path = dir.path() / "f";
    // The stream is a temporary, so it is flushed and closed before the file is read; opening it
    // also truncates what the previous case left.
    std::ofstream(path, std::ios::binary) << content;
    auto got = sha256_file(path);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, want);
    Sha256 streamed;
    // 7777 is not a multiple of SHA-256's 64-byte block, so pieces end inside blocks: 200000 bytes
    // take 25 full pieces and one of 5575. Empty content gets no update at all.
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
  EXPECT_TRUE(got.error().starts_with(display(dir.path() / "nope") + ": ")) << got.error();
}

TEST(Hex, TwoLowerCaseDigitsPerByteInOrder) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(hex(bytes), "000fa0ff5c");
  EXPECT_EQ(hex({}), "");
}

TEST(Digests, SameLengthAndAsciiCaseBlind) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},         {"abcDEF0189", "ABCdef0189", true},
      {"abc", "abcd", false}, {"abc", "abd", false},
      {"@[`{", "@[`{", true}, {"@", "`", false},  // one apart from a letter's case, but not letters
      {"[", "{", false},      {"\xc3\xa9", "\xc3\x89", false},  // no folding beyond ASCII
  };
  for (const Case& c : cases) {
    EXPECT_EQ(digests_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace kestrun
