// ECDSA P-256 against signatures and keys made by OpenSSL's command line, and our own keys and
// signatures round trip, in both builds (BCrypt in kestrun.exe).
#include "util/ecdsa.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "testing/signing_keys.h"
#include "util/base64.h"

namespace kestrun::ecdsa {
namespace {

using namespace kestrun::testing;

PublicKey key_a() { return *public_key_from_base64(KEY_A_PUBLIC); }
std::string signature_by_a() { return *base64_decode(SIGNATURE_BY_A); }

TEST(Ecdsa, AForeignSignatureVerifiesAndAnyChangeBreaksIt) {
  const PublicKey a = key_a();
  EXPECT_EQ(a.id, KEY_A_ID);
  EXPECT_EQ(to_base64(a), KEY_A_PUBLIC);
  std::string text(SIGNED_TEXT);
  std::string changed_text = text;
  changed_text[3] ^= 1;
  std::string changed_sig = signature_by_a();
  changed_sig[40] ^= 0x80;
  const struct {
    const char* what;
    PublicKey key;
    std::string data;
    std::string signature;
    bool valid;
  } cases[] = {
      {"as signed", a, text, signature_by_a(), true},
      {"a changed byte of the text", a, changed_text, signature_by_a(), false},
      {"the text cut short", a, text.substr(0, text.size() - 1), signature_by_a(), false},
      {"a changed byte of the signature", a, text, changed_sig, false},
      {"a truncated signature", a, text, signature_by_a().substr(0, 63), false},
      {"no signature", a, text, "", false},
      {"r and s zero", a, text, std::string(64, '\0'), false},
      {"r and s all ones (beyond the order)", a, text, std::string(64, '\xff'), false},
      {"another key", *public_key_from_base64(KEY_B_PUBLIC), text, signature_by_a(), false},
  };
  for (const auto& c : cases) {
    auto ok = verify(c.key, c.data, c.signature);
    ASSERT_TRUE(ok) << c.what << ": " << ok.error();
    EXPECT_EQ(*ok, c.valid) << c.what;
  }
}

TEST(Ecdsa, OnlyAnUncompressedP256PointIsAPublicKey) {
  std::string der = *base64_decode(KEY_A_PUBLIC);
  std::string off_curve = der;
  off_curve.back() ^= 1;
  std::string compressed = der.substr(0, 26) + "\x02" + der.substr(27, 32);
  std::vector<std::string> bad = {std::string(), der.substr(0, 90), der + "x", compressed,
                                  std::string(91, '\0')};
#ifndef _WIN32
  // Wine's BCrypt takes any point on import, so this one is the host's alone to check.
  bad.push_back(off_curve);
#endif
  for (const std::string& b : bad) EXPECT_FALSE(public_key(b)) << base64_encode(b);
  EXPECT_EQ(public_key_from_base64("not base64!").error(), "not Base64");
}

TEST(Ecdsa, SignsWithForeignKeysInBothPemForms) {
  for (std::string_view pem : {KEY_A_PEM, KEY_A_SEC1_PEM}) {
    auto made = sign(pem, "some manifest bytes");
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->key, key_a());
    EXPECT_EQ(made->bytes.size(), SIGNATURE_SIZE);
    EXPECT_TRUE(*verify(key_a(), "some manifest bytes", made->bytes));
    EXPECT_FALSE(*verify(key_a(), "other bytes", made->bytes));
  }
}

TEST(Ecdsa, OurOwnKeysSignAndAnotherKeyDoesNotVerify) {
  auto pair = generate();
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_TRUE(pair->private_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(pair->public_key.id.size(), 16u);
  auto made = sign(pair->private_pem, "bytes");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->key, pair->public_key);
  EXPECT_TRUE(*verify(pair->public_key, "bytes", made->bytes));
  EXPECT_FALSE(*verify(key_a(), "bytes", made->bytes));
  EXPECT_NE(generate()->public_key, pair->public_key);
}

bool recovers(const PublicKey& key, std::string_view data, std::string_view signature) {
  const std::vector<PublicKey> keys = recover(data, signature);
  EXPECT_LE(keys.size(), 4u);
  return std::ranges::find(keys, key) != keys.end();
}

TEST(Ecdsa, TheSignersKeyIsRecoveredFromItsSignatureAndTheBytes) {
  // A signature made by another implementation, and many of our own (r and s of every shape).
  EXPECT_TRUE(recovers(key_a(), SIGNED_TEXT, signature_by_a()));
  std::string changed(SIGNED_TEXT);
  changed[2] ^= 1;
  EXPECT_FALSE(recovers(key_a(), changed, signature_by_a()));
  auto pair = generate();
  ASSERT_TRUE(pair) << pair.error();
  for (int i = 0; i < 40; ++i) {
    const std::string data = "manifest " + std::to_string(i);
    auto made = sign(i % 2 == 0 ? pair->private_pem : std::string(KEY_B_PEM), data);
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(recovers(made->key, data, made->bytes)) << i;
    EXPECT_FALSE(recovers(made->key, data + " ", made->bytes)) << i;
  }
  // No signature of anything: wrong sizes, r or s zero or beyond the group's order.
  std::string s_zero = signature_by_a();
  std::fill(s_zero.begin() + 32, s_zero.end(), '\0');
  for (const std::string& bad : {std::string(), signature_by_a().substr(1), std::string(64, '\0'),
                                 std::string(64, '\xff'), s_zero}) {
    EXPECT_TRUE(recover(SIGNED_TEXT, bad).empty()) << base64_encode(bad);
  }
}

TEST(Ecdsa, KeysItCannotUseAreRefusedWithoutShowingThem) {
  std::string pkcs8_cut(KEY_A_PEM);
  pkcs8_cut.erase(40, 8);
  for (std::string_view pem : {ENCRYPTED_PEM, P384_PEM, std::string_view(pkcs8_cut),
                               std::string_view("no key here"), std::string_view(KEY_A_PUBLIC)}) {
    auto made = sign(pem, "bytes");
    ASSERT_FALSE(made) << pem;
    EXPECT_EQ(made.error().find("MIG"), std::string::npos) << made.error();
  }
}

}  // namespace
}  // namespace kestrun::ecdsa
