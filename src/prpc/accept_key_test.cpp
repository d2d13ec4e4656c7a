// SHA-1, Base64 and the handshake's accept key against published vectors.
#include "prpc/accept_key.h"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

namespace kestrun::prpc {
namespace {

// Compares digests and the accept key with fixed expected strings; hex_of turns the 20 digest
// bytes into 40 lower-case digits, the form the table uses.
std::string hex_of(const std::array<std::uint8_t, 20>& d) {
  std::string out;
  for (auto b : d) out += fmt::format("{:02x}", b);
  return out;
}

// The input lengths reach the different paddings: 0 and 1000000 are multiples of 64 and end in a
// block of padding alone, while 56 needs two tail blocks.
TEST(AcceptKey, Sha1Vectors) {
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      // 56 bytes: the length no longer fits the first padded block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "a49b2446a02c645bf419f995b67091253a04a259"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  // On a mismatch the length is printed, not the input, which may be a million bytes.
  for (const auto& c : cases) EXPECT_EQ(hex_of(sha1(c.input)), c.digest) << c.input.size();
}

TEST(AcceptKey, TheProtocolsOwnExample) {
  EXPECT_EQ(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace kestrun::prpc
