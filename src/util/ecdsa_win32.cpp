// ECDSA in kestrun.exe: BCrypt (CNG). BCrypt takes keys as its own blobs (a header, then X, Y
// and for a private key d), so the fixed DER forms of P-256 keys are taken apart and put
// together here.
#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <fmt/format.h>

#include <cstring>

#include "util/base64.h"
#include "util/ecdsa.h"
#include "util/sha256.h"
#include "util/win32_error.h"

namespace kestrun::ecdsa {

namespace {

using namespace std::string_view_literals;

constexpr NTSTATUS INVALID_SIGNATURE = static_cast<NTSTATUS>(0xC000A000L);

// PKCS #8 of a P-256 key as OpenSSL and generate() write it: everything before d, between d and
// the point's X and Y, after which nothing follows.
constexpr std::string_view PKCS8_HEAD =
    "\x30\x81\x87\x02\x01\x00\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce"
    "\x3d\x03\x01\x07\x04\x6d\x30\x6b\x02\x01\x01\x04\x20"sv;
// SEC 1 "EC PRIVATE KEY" with the curve named and the public point.
constexpr std::string_view SEC1_HEAD = "\x30\x77\x02\x01\x01\x04\x20"sv;
constexpr std::string_view SEC1_CURVE = "\xa0\x0a\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07"sv;
constexpr std::string_view POINT_HEAD = "\xa1\x44\x03\x42\x00\x04"sv;

// Wipes a buffer that held private key bytes when it goes.
struct Secret {
  std::string bytes;
  ~Secret() { SecureZeroMemory(bytes.data(), bytes.size()); }
};

std::string bcrypt_error(std::string_view what, NTSTATUS status) {
  return fmt::format("{}: {}", what, windows_error(static_cast<std::uint32_t>(status)));
}

class Algorithm {
 public:
  Algorithm() = default;
  Algorithm(const Algorithm&) = delete;
  Algorithm& operator=(const Algorithm&) = delete;
  ~Algorithm() {
    if (key != nullptr) BCryptDestroyKey(key);
    if (alg != nullptr) BCryptCloseAlgorithmProvider(alg, 0);
  }

  Result<void> open() {
    NTSTATUS st = BCryptOpenAlgorithmProvider(&alg, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(st)) return fail(bcrypt_error("ECDSA P-256", st));
    return {};
  }

  // `blob_type` is BCRYPT_ECCPUBLIC_BLOB or BCRYPT_ECCPRIVATE_BLOB; `parts` are X, Y (and d).
  Result<void> import(const wchar_t* blob_type, ULONG magic, std::string_view parts) {
    TRY(open());
    Secret blob;
    blob.bytes.resize(sizeof(BCRYPT_ECCKEY_BLOB) + parts.size());
    BCRYPT_ECCKEY_BLOB header{magic, 32};
    std::memcpy(blob.bytes.data(), &header, sizeof header);
    std::memcpy(blob.bytes.data() + sizeof header, parts.data(), parts.size());
    NTSTATUS st = BCryptImportKeyPair(alg, nullptr, blob_type, &key,
                                      reinterpret_cast<PUCHAR>(blob.bytes.data()),
                                      static_cast<ULONG>(blob.bytes.size()), 0);
    if (!BCRYPT_SUCCESS(st)) return fail(bcrypt_error("not a point on P-256", st));
    return {};
  }

  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_KEY_HANDLE key = nullptr;
};

std::string digest_of(std::string_view data) {
  Sha256 sha;
  sha.update(data);
  Digest d = sha.finish();
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// The DER between the PEM armour lines of the given label, line breaks removed.
std::optional<std::string> pem_body(std::string_view pem, std::string_view label) {
  std::string begin = fmt::format("-----BEGIN {}-----", label);
  std::string end = fmt::format("-----END {}-----", label);
  std::size_t from = pem.find(begin);
  if (from == std::string_view::npos) return std::nullopt;
  from += begin.size();
  std::size_t to = pem.find(end, from);
  if (to == std::string_view::npos) return std::nullopt;
  std::string text;
  for (char c : pem.substr(from, to - from)) {
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') text += c;
  }
  return base64_decode(text);
}

// d, X and Y of an unencrypted P-256 private key in PEM.
Result<Secret> private_parts(std::string_view pem) {
  Secret parts;
  if (auto der = pem_body(pem, "PRIVATE KEY")) {
    Secret owned{std::move(*der)};
    const std::string& b = owned.bytes;
    if (b.size() == PKCS8_HEAD.size() + 32 + POINT_HEAD.size() + 64 && b.starts_with(PKCS8_HEAD) &&
        std::string_view(b).substr(PKCS8_HEAD.size() + 32, POINT_HEAD.size()) == POINT_HEAD) {
      parts.bytes =
          b.substr(PKCS8_HEAD.size() + 32 + POINT_HEAD.size()) + b.substr(PKCS8_HEAD.size(), 32);
      return parts;
    }
  } else if (auto sec1 = pem_body(pem, "EC PRIVATE KEY")) {
    Secret owned{std::move(*sec1)};
    const std::string& b = owned.bytes;
    std::string_view v(b);
    std::size_t curve_at = SEC1_HEAD.size() + 32;
    std::size_t point_at = curve_at + SEC1_CURVE.size();
    if (b.size() == point_at + POINT_HEAD.size() + 64 && b.starts_with(SEC1_HEAD) &&
        v.substr(curve_at, SEC1_CURVE.size()) == SEC1_CURVE &&
        v.substr(point_at, POINT_HEAD.size()) == POINT_HEAD) {
      parts.bytes = b.substr(point_at + POINT_HEAD.size()) + b.substr(SEC1_HEAD.size(), 32);
      return parts;
    }
  }
  return fail(
      std::string("not an unencrypted ECDSA P-256 private key in PEM with its public "
                  "point (as kestrun-publish keygen or openssl genpkey write it)"));
}

std::string pem_lines(std::string_view label, std::string_view der) {
  std::string b64 = base64_encode(der);
  std::string out = fmt::format("-----BEGIN {}-----\n", label);
  for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += fmt::format("-----END {}-----\n", label);
  SecureZeroMemory(b64.data(), b64.size());
  return out;
}

}  // namespace

Result<bool> verify(const PublicKey& key, std::string_view data, std::string_view signature) {
  if (signature.size() != SIGNATURE_SIZE) return false;
  if (key.spki.size() != 91) return fail(std::string("not a point on P-256"));
  Algorithm a;
  TRY(a.import(BCRYPT_ECCPUBLIC_BLOB, BCRYPT_ECDSA_PUBLIC_P256_MAGIC,
               std::string_view(key.spki).substr(27)));
  std::string digest = digest_of(data);
  std::string sig(signature);
  NTSTATUS st = BCryptVerifySignature(
      a.key, nullptr, reinterpret_cast<PUCHAR>(digest.data()), static_cast<ULONG>(digest.size()),
      reinterpret_cast<PUCHAR>(sig.data()), static_cast<ULONG>(sig.size()), 0);
  if (BCRYPT_SUCCESS(st)) return true;
  // A signature BCrypt cannot even read (r or s out of range) is as false as a wrong one.
  if (st == INVALID_SIGNATURE || st == static_cast<NTSTATUS>(0xC000000DL)) return false;
  return fail(bcrypt_error("verifying", st));
}

Result<KeyPair> generate() {
  Algorithm a;
  TRY(a.open());
  NTSTATUS st = BCryptGenerateKeyPair(a.alg, &a.key, 256, 0);
  if (BCRYPT_SUCCESS(st)) st = BCryptFinalizeKeyPair(a.key, 0);
  if (!BCRYPT_SUCCESS(st)) return fail(bcrypt_error("making a key", st));
  Secret blob;
  blob.bytes.resize(sizeof(BCRYPT_ECCKEY_BLOB) + 96);
  ULONG len = 0;
  st = BCryptExportKey(a.key, nullptr, BCRYPT_ECCPRIVATE_BLOB,
                       reinterpret_cast<PUCHAR>(blob.bytes.data()),
                       static_cast<ULONG>(blob.bytes.size()), &len, 0);
  if (!BCRYPT_SUCCESS(st) || len != blob.bytes.size()) {
    return fail(bcrypt_error("exporting the key", st));
  }
  std::string_view parts = std::string_view(blob.bytes).substr(sizeof(BCRYPT_ECCKEY_BLOB));
  Secret der{std::string(PKCS8_HEAD) + std::string(parts.substr(64, 32)) + std::string(POINT_HEAD) +
             std::string(parts.substr(0, 64))};
  KeyPair pair;
  pair.private_pem = pem_lines("PRIVATE KEY", der.bytes);
  pair.public_key = TRY(public_key(spki_of_point(parts.substr(0, 64))));
  return pair;
}

Result<Signature> sign(std::string_view private_pem, std::string_view data) {
  Secret parts = TRY(private_parts(private_pem));
  Signature out;
  out.key = TRY(public_key(spki_of_point(std::string_view(parts.bytes).substr(0, 64))));
  Algorithm a;
  TRY(a.import(BCRYPT_ECCPRIVATE_BLOB, BCRYPT_ECDSA_PRIVATE_P256_MAGIC, parts.bytes));
  std::string digest = digest_of(data);
  out.bytes.assign(SIGNATURE_SIZE, '\0');
  ULONG len = 0;
  NTSTATUS st = BCryptSignHash(
      a.key, nullptr, reinterpret_cast<PUCHAR>(digest.data()), static_cast<ULONG>(digest.size()),
      reinterpret_cast<PUCHAR>(out.bytes.data()), static_cast<ULONG>(out.bytes.size()), &len, 0);
  if (!BCRYPT_SUCCESS(st) || len != SIGNATURE_SIZE) return fail(bcrypt_error("signing", st));
  if (!TRY(verify(out.key, data, out.bytes))) {
    return fail(std::string("signing: the signature does not verify with the key's public part"));
  }
  return out;
}

}  // namespace kestrun::ecdsa
