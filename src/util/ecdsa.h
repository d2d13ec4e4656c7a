// ECDSA over the P-256 curve with SHA-256, the signatures that vouch for a published manifest:
// BCrypt in kestrun.exe, OpenSSL on the host. Keys travel as DER SubjectPublicKeyInfo (public)
// and PEM PKCS #8 (private); signatures as r then s, 32 bytes each, big-endian.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"

namespace kestrun::ecdsa {

inline constexpr std::size_t SIGNATURE_SIZE = 64;

// A P-256 public key: its DER SubjectPublicKeyInfo (91 bytes, an uncompressed point) and its id,
// the first 16 hexadecimal digits of the SHA-256 of those bytes.
struct PublicKey {
  std::string spki;
  std::string id;

  bool operator==(const PublicKey&) const = default;
};

// The key of a DER SubjectPublicKeyInfo. Anything but an uncompressed point on P-256 is refused
// with a message saying what the bytes are not.
Result<PublicKey> public_key(std::string_view spki);

// The DER SubjectPublicKeyInfo of the P-256 point X then Y (64 bytes), unchecked.
std::string spki_of_point(std::string_view xy);

// The same from the Base64 text of the DER.
Result<PublicKey> public_key_from_base64(std::string_view text);

// The Base64 text of the key's DER, as public_key_from_base64 reads it.
std::string to_base64(const PublicKey& key);

// Whether `signature` (r then s) is `key`'s signature of the SHA-256 of `data`. A signature of
// the wrong size is simply not one; an error only when the system's cryptography fails.
Result<bool> verify(const PublicKey& key, std::string_view data, std::string_view signature);

// The keys under which `signature` (r then s) is a signature of the SHA-256 of `data`, computed
// from the two (public-key recovery, ecdsa_recover.cpp): up to four, none for a signature of the
// wrong size or with r or s out of range. Any signature has such keys; the one whose id a
// signature line names is its signer when a key of that id is among them, so a signature that
// no longer matches its bytes can be told without the key. Each is a key public_key() took.
std::vector<PublicKey> recover(std::string_view data, std::string_view signature);

// A new key pair: the private key as PEM ("PRIVATE KEY", PKCS #8 with its public point) and the
// public key.
struct KeyPair {
  std::string private_pem;
  PublicKey public_key;
};
Result<KeyPair> generate();

// The signature of the SHA-256 of `data` by the private P-256 key in `private_pem` (PKCS #8
// "PRIVATE KEY" or "EC PRIVATE KEY", unencrypted), with the public key it belongs to. The
// signature is checked against that public key before it is returned. Messages never show the
// key's bytes.
struct Signature {
  PublicKey key;
  std::string bytes;
};
Result<Signature> sign(std::string_view private_pem, std::string_view data);

}  // namespace kestrun::ecdsa
