// The parts of ECDSA that are the same everywhere: the fixed DER form of a P-256 public key and
// its id. The arithmetic is the system's (ecdsa_win32.cpp, ecdsa_posix.cpp).
#include "util/ecdsa.h"

#include <fmt/format.h>

#include "util/base64.h"
#include "util/sha256.h"

namespace kestrun::ecdsa {

namespace {

using namespace std::string_view_literals;

// SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING (0 unused bits, 04 ...) }:
// everything of a P-256 SubjectPublicKeyInfo but the point's 64 bytes.
constexpr std::string_view SPKI_PREFIX =
    "\x30\x59\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07"
    "\x03\x42\x00\x04"sv;

}  // namespace

Result<PublicKey> public_key(std::string_view spki) {
  if (spki.size() != SPKI_PREFIX.size() + 64 || !spki.starts_with(SPKI_PREFIX)) {
    return fail(
        std::string("not an ECDSA P-256 public key (DER SubjectPublicKeyInfo of an "
                    "uncompressed point)"));
  }
  PublicKey key{std::string(spki), {}};
  Sha256 sha;
  sha.update(spki);
  key.id = hex(sha.finish()).substr(0, 16);
  // Whether the point lies on the curve is the system's to say: a verification with it fails.
  TRY(verify(key, "", std::string(SIGNATURE_SIZE, '\x01')));
  return key;
}

std::string spki_of_point(std::string_view xy) {
  return std::string(SPKI_PREFIX) + std::string(xy);
}

Result<PublicKey> public_key_from_base64(std::string_view text) {
  auto der = base64_decode(text);
  if (!der) return fail(std::string("not Base64"));
  return public_key(*der);
}

std::string to_base64(const PublicKey& key) { return base64_encode(key.spki); }

}  // namespace kestrun::ecdsa
