// Base64 against the test vectors of RFC 4648 and every byte value.
#include "util/base64.h"

#include <gtest/gtest.h>

namespace kestrun {
namespace {

// Checks the encoder and decoder against each other and against fixed texts, then feeds the
// decoder malformed input that it must refuse.
TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(base64_encode(in), out) << in;
    EXPECT_EQ(base64_decode(out), in) << out;
  }
}

// The lengths 250 to 256 leave remainders of 0, 1 and 2 when divided by 3, so each form of padding
// is met.
TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t n = 250; n <= 256; ++n) {
    EXPECT_EQ(base64_decode(base64_encode(all.substr(0, n))), all.substr(0, n)) << n;
  }
}

TEST(Base64, OnlyTheOneTextOfEachByteStringDecodes) {
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9=", "Zg==Zg==", "Zm 9", "Zm9v\n", "=Zm9",
                          "Zm-v", "Zm_v"}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
}

TEST(Base64, HighBytesUseTheLastTwoLetters) {
  // The bits regroup as 62, 63, 62, 63.
  EXPECT_EQ(base64_encode(std::string("\xfb\xff\xbf", 3)), "+/+/");
  // The explicit length is needed because a C string would end at the first zero byte.
  EXPECT_EQ(base64_encode(std::string("\0\0\0", 3)), "AAAA");
}

}  // namespace
}  // namespace kestrun
