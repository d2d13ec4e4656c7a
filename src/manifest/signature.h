// Signed manifests: the detached signature file beside a manifest, its check against the keys a
// build trusts, and the rules that refuse an expired manifest or one older than the last one a
// till accepted.
//
// The signature file holds one line per signature, "kestrun-signature-1 {key id} {signature}":
// the key id is the first 16 hexadecimal digits (lower case) of the SHA-256 of the key's DER
// SubjectPublicKeyInfo, the signature is the Base64 of r then s (64 bytes) of ECDSA P-256 over
// the SHA-256 of the manifest's exact bytes. Lines end with LF or CRLF; empty lines are allowed.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/manifest.h"
#include "util/ecdsa.h"
#include "util/expected.h"

namespace kestrun::manifest {

inline constexpr std::string_view SIGNATURE_TAG = "kestrun-signature-1";
// The signature file is the manifest's location with this added.
inline constexpr std::string_view SIGNATURE_SUFFIX = ".sig";
// More than this is not a signature file.
inline constexpr std::size_t MAX_SIGNATURE_FILE = 16 * 1024;
inline constexpr std::size_t MAX_SIGNATURES = 16;

// The line for one signature, with its newline.
std::string signature_line(const ecdsa::Signature& signature);

// The keys of a build setting: Base64 DER SubjectPublicKeyInfo texts separated by commas,
// white space around each and empty entries ignored; the empty text is no key. "trusted key N:
// {reason}" for one that is not a P-256 public key.
Result<std::vector<ecdsa::PublicKey>> parse_keys(std::string_view text);

// Accepts `manifest` (the exact bytes read) when a line of the signature file `signatures` is a
// valid signature of them by one of `trusted` (not empty). A malformed file, a file without a
// line by a trusted key, and a signature that does not match are refused, saying which.
Result<void> verify_signature(std::string_view manifest, std::string_view signatures,
                              std::span<const ecdsa::PublicKey> trusted);

// A point in time to the nanosecond over the years 0000 to 9999 (beyond what a count of
// nanoseconds in 64 bits holds).
struct UtcTime {
  std::chrono::sys_seconds whole;
  std::int32_t nanos = 0;  // 0 to 999999999

  auto operator<=>(const UtcTime&) const = default;
  static UtcTime of(std::chrono::system_clock::time_point time);
};

// A UTC time as RFC 3339 writes it, "YYYY-MM-DDTHH:MM:SS" with an optional fraction of up to
// nine digits and "Z" ("t" and "z" accepted too); anything else, offsets included, is refused.
Result<UtcTime> parse_utc(std::string_view text);

// The rules for a signed manifest: its generated_at must be a UTC time, not older than
// `remembered` (the generated_at of the last signed manifest this till accepted, if any), and
// its expires, when given, must be a UTC time later than `now`.
Result<void> check_fresh(const Manifest& manifest, std::chrono::system_clock::time_point now,
                         const std::optional<std::string>& remembered);

// The manifest signing keys this build trusts as their build setting's text (a test program
// hands real_main keys of its own instead).
std::string_view built_in_keys();

}  // namespace kestrun::manifest
