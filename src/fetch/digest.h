// SHA-256 digests of files and data, as 64 lower-case hexadecimal characters.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "util/expected.h"

namespace kestrun::fetch {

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
std::string hex(const Digest& digest);

// The file's digest in hex, read through one 64 KiB buffer; "{path}: {error}" on failure.
Result<std::string> sha256_file(const std::filesystem::path& path);

// Digest texts compared as the manifest's are: same length, ASCII letters without case.
bool digests_equal(std::string_view a, std::string_view b);

}  // namespace kestrun::fetch
