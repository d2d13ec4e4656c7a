// SHA-1 against OpenSSL's for every length around the block boundaries.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <string>

#include "prpc/accept_key.h"

namespace kestrun::prpc {
namespace {

TEST(AcceptKey, Sha1AgreesWithOpenSsl) {
  std::string data;
  for (int len = 0; len <= 300; ++len) {
    std::array<std::uint8_t, 20> want{};
    unsigned int n = 0;
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), want.data(), &n, EVP_sha1(), nullptr), 1);
    ASSERT_EQ(sha1(data), want) << "length " << len;
    data += static_cast<char>(len * 7 + 3);
  }
}

}  // namespace
}  // namespace kestrun::prpc
