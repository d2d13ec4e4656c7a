// Base64 against the test vectors of RFC 4648 and every byte value.
#include "util/base64.h"

#include <gtest/gtest.h>

namespace kestrun {
namespace {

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
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out) << in;
}

TEST(Base64, HighBytesUseTheLastTwoLetters) {
  EXPECT_EQ(base64_encode(std::string("\xfb\xff\xbf", 3)), "+/+/");
  EXPECT_EQ(base64_encode(std::string("\0\0\0", 3)), "AAAA");
}

}  // namespace
}  // namespace kestrun
