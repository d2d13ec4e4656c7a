// Fuzzes the signature file beside a manifest, which whoever serves the manifest controls, and
// the UTC times of a signed manifest: no crash, and a signature file that vouches for some bytes
// vouches for no other bytes. Input: the manifest's bytes, "\n%%\n", the signature file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "manifest/signature.h"
#include "testing/fuzz.h"
#include "testing/signing_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrun;
  static const std::vector<ecdsa::PublicKey> trusted = *manifest::parse_keys(
      std::string(testing::KEY_A_PUBLIC) + "," + std::string(testing::KEY_B_PUBLIC));
  const auto [manifest_bytes, signatures] = testing::fuzz_parts<2>(data, size);
  (void)manifest::parse_utc(manifest_bytes);
  if (!manifest::verify_signature(manifest_bytes, signatures, trusted)) return 0;
  const std::string changed = std::string(manifest_bytes) + " ";
  if (manifest::verify_signature(changed, signatures, trusted)) {
    std::fprintf(stderr, "one signature file vouches for two texts\n");
    std::abort();
  }
  return 0;
}
