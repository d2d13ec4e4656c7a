// SHA-256 in kestrun.exe: BCrypt (CNG), which every Windows has.
#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include "util/expected.h"
#include "util/sha256.h"

namespace kestrun {

// Hashes through BCrypt in a fixed order: the constructor opens the provider and creates a hash on
// it, update feeds that hash, and finish takes the digest out. A failure in any of these steps
// goes to invariant_broken, so callers have no error to check.
struct Sha256::Impl {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (!BCRYPT_SUCCESS(
          BCryptOpenAlgorithmProvider(&impl_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
      !BCRYPT_SUCCESS(BCryptCreateHash(impl_->alg, &impl_->hash, nullptr, 0, nullptr, 0, 0))) {
    invariant_broken("sha-256 starts");
  }
}

Sha256::~Sha256() {
  // The hash goes before the provider it was created on.
  if (impl_->hash != nullptr) BCryptDestroyHash(impl_->hash);
  if (impl_->alg != nullptr) BCryptCloseAlgorithmProvider(impl_->alg, 0);
}

void Sha256::update(std::string_view data) {
  while (!data.empty()) {
    // BCrypt takes the length as a 32-bit ULONG, so longer data goes in pieces of at most 1 GiB:
    // 2.5 GiB makes three calls.
    ULONG chunk = static_cast<ULONG>(data.size() < (1u << 30) ? data.size() : (1u << 30));
    auto* p = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
    if (!BCRYPT_SUCCESS(BCryptHashData(impl_->hash, p, chunk, 0))) {
      invariant_broken("sha-256 takes data");
    }
    data.remove_prefix(chunk);
  }
}

Digest Sha256::finish() {
  Digest d{};
  if (!BCRYPT_SUCCESS(BCryptFinishHash(impl_->hash, d.data(), static_cast<ULONG>(d.size()), 0))) {
    invariant_broken("sha-256 finishes");
  }
  return d;
}

}  // namespace kestrun
