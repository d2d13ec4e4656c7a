// SHA-256 on the host build: OpenSSL's EVP interface.
#include <openssl/evp.h>

#include "util/expected.h"
#include "util/sha256.h"

namespace kestrun {

// Runs SHA-256 through one OpenSSL digest context per object: the constructor starts it, update
// feeds it, finish reads the result and the destructor frees it. A failed call goes to
// invariant_broken, which aborts, so callers have no error to check.
struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
    invariant_broken("sha-256 starts");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) {
    invariant_broken("sha-256 takes data");
  }
}

Digest Sha256::finish() {
  Digest d{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, d.data(), &len) != 1 || len != d.size()) {
    invariant_broken("sha-256 finishes");
  }
  return d;
}

}  // namespace kestrun
