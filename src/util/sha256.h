// SHA-256 digests of files and data, as 64 lower-case hexadecimal characters, and the one way
// two digest texts are compared.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "util/expected.h"

namespace kestrun {

using Digest = std::array<std::uint8_t, 32>;

// A running SHA-256 (BCrypt on Windows, OpenSSL on the host).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // Finishes the digest; the object is not used afterwards.
  Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Two lower-case hexadecimal digits per byte, in byte order.
std::string hex(std::span<const std::uint8_t> bytes);

// The digest of these bytes in hex.
std::string sha256_hex(std::string_view data);

// Whether the text can be a digest text: 64 hexadecimal digits, of either case.
bool is_digest_text(std::string_view text);

// The file's digest in hex, read through one 64 KiB buffer; "{path}: {error}" on failure.
Result<std::string> sha256_file(const std::filesystem::path& path);

// Digest texts compared as the manifest's are: same length, ASCII letters without case, no
// folding beyond ASCII.
bool digests_equal(std::string_view a, std::string_view b);

// The one message of bytes whose digest is not the manifest's: "{what}: sha256 is {found}, the
// manifest says {expected}", `what` naming the bytes (a file, a location).
std::string digest_mismatch(std::string_view what, std::string_view found,
                            std::string_view expected);

}  // namespace kestrun
