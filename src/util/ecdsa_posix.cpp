// ECDSA on the host build: OpenSSL's EVP interface. OpenSSL speaks DER signatures; ours are r
// then s, converted through ECDSA_SIG.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <memory>

#include "util/ecdsa.h"

namespace kestrun::ecdsa {

namespace {

// Verifies, generates and signs with OpenSSL, converting between its DER forms and the fixed-size
// r and s. OpenSSL objects are held in unique_ptrs with the matching free function, so early
// returns through TRY or fail release them. Keys made or read here pass through public_key, which
// itself calls verify to test the point, and sign ends by verifying its own result.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using Sig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;

// OpenSSL's reason for the last failure, its queue emptied.
std::string openssl_error(std::string_view what) {
  // ERR_get_error takes the oldest entry of this thread's queue. Clearing the rest keeps it from
  // being reported for a later, unrelated failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = {};
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return code != 0 ? fmt::format("{}: {}", what, text) : std::string(what);
}

Result<Pkey> load_public(const PublicKey& key) {
  const auto* p = reinterpret_cast<const unsigned char*>(key.spki.data());
  // d2i_PUBKEY advances the pointer it is given, hence the local p. The curve is not compared
  // here; the prefix check in public_key fixes it.
  Pkey pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(key.spki.size())));
  if (!pkey) return fail(openssl_error("not a point on P-256"));
  return pkey;
}

Result<std::string> der_of(EVP_PKEY* pkey) {
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer, which must be released with OPENSSL_free once
  // copied.
  int n = i2d_PUBKEY(pkey, &der);
  if (n <= 0) return fail(openssl_error("public key"));
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

bool is_p256(EVP_PKEY* pkey) {
  char group[64] = {};
  size_t len = 0;
  return EVP_PKEY_is_a(pkey, "EC") &&
         EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                        &len) == 1 &&
         std::string_view(group, len) == "prime256v1";
}

// OPENSSL_free is a macro, so Deleter needs a real function to take as its template argument.
void free_bytes(unsigned char* p) { OPENSSL_free(p); }

// Refuses to ask for a pass phrase: an encrypted key is an error, never a prompt.
int no_pass_phrase(char*, int, int, void*) { return -1; }

}  // namespace

Result<bool> verify(const PublicKey& key, std::string_view data, std::string_view signature) {
  if (signature.size() != SIGNATURE_SIZE) return false;
  Pkey pkey = TRY(load_public(key));
  const auto* raw = reinterpret_cast<const unsigned char*>(signature.data());
  Sig sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(raw, 32, nullptr);
  BIGNUM* s = BN_bin2bn(raw + 32, 32, nullptr);
  // On success ECDSA_SIG_set0 takes ownership of r and s, and sig frees them. Until then they
  // belong to this function, so the failure branch frees them itself; BN_free accepts null.
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return fail(openssl_error("signature"));
  }
  unsigned char* der = nullptr;
  int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) return fail(openssl_error("signature"));
  std::unique_ptr<unsigned char, Deleter<free_bytes>> owned(der);
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1) {
    return fail(openssl_error("verifying"));
  }
  int ok = EVP_DigestVerify(ctx.get(), der, static_cast<size_t>(der_len),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // A signature that does not match can leave entries in the error queue, which would otherwise
  // surface in a later message. Such a signature yields false, not an error, and public_key
  // depends on that: it discards the answer for its dummy signature and fails only on an error.
  ERR_clear_error();
  return ok == 1;
}

Result<KeyPair> generate() {
  Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!pkey) return fail(openssl_error("making a key"));
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(openssl_error("writing the key"));
  }
  char* text = nullptr;
  long n = BIO_get_mem_data(bio.get(), &text);
  KeyPair pair;
  pair.private_pem.assign(text, static_cast<std::size_t>(n));
  std::string der = TRY(der_of(pkey.get()));
  pair.public_key = TRY(public_key(der));
  return pair;
}

Result<Signature> sign(std::string_view private_pem, std::string_view data) {
  Bio bio(BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size())));
  Pkey pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr) : nullptr);
  ERR_clear_error();
  if (!pkey) {
    return fail(std::string("not an unencrypted private key in PEM"));
  }
  if (!is_p256(pkey.get())) return fail(std::string("not an ECDSA P-256 key"));
  Signature out;
  std::string spki = TRY(der_of(pkey.get()));
  out.key = TRY(public_key(spki));
  MdCtx ctx(EVP_MD_CTX_new());
  size_t der_len = 0;
  // The call with a null buffer only asks for the largest possible size. For P-256 that is 72
  // bytes: two integers of up to 33 bytes with 2 header bytes each, and 2 for the sequence.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &der_len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return fail(openssl_error("signing"));
  }
  std::string der(der_len, '\0');
  auto* der_bytes = reinterpret_cast<unsigned char*>(der.data());
  // This call signs and sets der_len to the length really used, which can be shorter than the
  // buffer; the parsing below must use der_len, not der.size().
  if (EVP_DigestSign(ctx.get(), der_bytes, &der_len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return fail(openssl_error("signing"));
  }
  const unsigned char* p = der_bytes;
  Sig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
  if (!sig) return fail(openssl_error("signing"));
  out.bytes.assign(SIGNATURE_SIZE, '\0');
  auto* raw = reinterpret_cast<unsigned char*>(out.bytes.data());
  // BN_bn2binpad fills with zeros on the left, so an r of 31 bytes still takes 32 and s starts at
  // byte 32. Without the padding verify would split the signature in the wrong place.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + 32, 32) != 32) {
    return fail(openssl_error("signing"));
  }
  // TRY passes on a failure of the cryptography itself; a plain false becomes the error below, so
  // no unverified signature is returned.
  if (!TRY(verify(out.key, data, out.bytes))) {
    return fail(std::string("signing: the signature does not verify with the key's public part"));
  }
  return out;
}

}  // namespace kestrun::ecdsa
