// Signed manifests: the detached signature file beside a manifest, its check against the keys a
// build trusts, and the rules that refuse an expired manifest or one older than the last one a
// till accepted.
//
// The signature file holds one line per signature, "kestrun-signature-1 {key id} {signature}":
// the key id is the first 16 hexadecimal digits (lower case) of the SHA-256 of the key's DER
// SubjectPublicKeyInfo, the signature is the Base64 of r then s (64 bytes) of ECDSA P-256 over
// the SHA-256 of the manifest's exact bytes. Lines end with LF or CRLF; empty lines are allowed.
// A file holds the signatures of several keys, one line each (at most MAX_SIGNATURES): every
// kestrun that ever read the format takes the manifest when one line is a valid signature by a
// key it trusts, passing over lines by keys it does not know, and a build that requires k
// signatures counts the distinct trusted keys with a valid line. The format itself is the same
// for one signature and for many, so a file one key signed reads as it always did.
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

// One line of a signature file.
struct SignatureLine {
  std::string key_id;
  std::string signature;  // r then s, 64 bytes
};

// The lines of a signature file; refused when a line is not one (naming it), when there are more
// than MAX_SIGNATURES, the file is larger than MAX_SIGNATURE_FILE or holds no line.
Result<std::vector<SignatureLine>> parse_signature_file(std::string_view text);

// What the lines of a signature file say of a manifest's bytes, by key id in the order of the
// lines, each key once: the trusted keys with a valid signature, the trusted keys whose every
// line does not match, and the keys not trusted.
struct Tally {
  std::vector<std::string> valid;
  std::vector<std::string> mismatched;
  std::vector<std::string> untrusted;
};
Result<Tally> tally(std::string_view manifest, std::span<const SignatureLine> lines,
                    std::span<const ecdsa::PublicKey> trusted);

// Accepts `manifest` (the exact bytes read) when the signature file `signatures` holds valid
// signatures of them by `required` (1 or more) distinct keys of `trusted` (not empty). A
// malformed file is refused; otherwise the refusal says why: with one signature required, that
// a trusted key's signature does not match ("the manifest changed after it was signed") or that
// only keys this kestrun does not trust signed; with more, how many valid ones there are of how
// many it needs, and the same reasons for the others.
Result<void> verify_signature(std::string_view manifest, std::string_view signatures,
                              std::span<const ecdsa::PublicKey> trusted, std::size_t required = 1);

// The key whose id `line` names, when its signature is a valid one of `manifest` by that key:
// found from the signature and the bytes alone (ecdsa::recover), then verified with it, so that
// a signature which no longer matches can be told without trusting, or knowing, any key.
std::optional<ecdsa::PublicKey> signer_of(std::string_view manifest, const SignatureLine& line);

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

// The manifest signing keys this build trusts as their build setting's text, and how many of
// them must sign a manifest (KESTRUN_SIGNATURES_REQUIRED, at least 1 and at most the number of
// keys where there are keys); a test program hands real_main keys and a count of its own instead.
std::string_view built_in_keys();
std::size_t built_in_signatures_required();

}  // namespace kestrun::manifest
