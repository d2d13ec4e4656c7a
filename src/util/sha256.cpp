// Digest helpers shared by both builds.
#include "util/sha256.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "util/file.h"
#include "util/text.h"

namespace kestrun {

// Turns bytes into digest text and checks or compares such text. sha256_hex hashes its data in one
// update and sha256_file in a loop of reads, and both end in hex, so the same content gives the
// same text either way. Digests written here are lower-case, while is_digest_text and
// digests_equal take either case.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 0xF];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  Sha256 sha;
  sha.update(data);
  return hex(sha.finish());
}

bool is_digest_text(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
  File file = TRY(File::open_read(path));
  std::vector<char> buffer(65536);
  Sha256 sha;
  while (true) {
    auto n = file.read(buffer);
    if (!n) return fail(n.error().at(path).message());
    // A read of zero bytes ends the loop, so an empty file gets the digest of no data.
    if (*n == 0) break;
    sha.update(std::string_view(buffer.data(), *n));
  }
  return hex(sha.finish());
}

bool digests_equal(std::string_view a, std::string_view b) { return ascii_iequal(a, b); }

std::string digest_mismatch(std::string_view what, std::string_view found,
                            std::string_view expected) {
  return fmt::format("{}: sha256 is {}, the manifest says {}", what, found, expected);
}

}  // namespace kestrun
