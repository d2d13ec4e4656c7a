// Digest helpers shared by both builds.
#include "fetch/digest.h"

#include <vector>

#include <fmt/format.h>

#include "util/file.h"
#include "util/text.h"

namespace kestrun::fetch {

// Turns digests into text and hashes a file piece by piece through Sha256, so memory use does not
// grow with the file.
std::string hex(const Digest& digest) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : digest) {
    // High half first: 0xBA gives "ba".
    out += DIGITS[b >> 4];
    out += DIGITS[b & 0xF];
  }
  return out;
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
  auto file = File::open_read(path);
  if (!file) return fail(fmt::format("{}: {}", display(path), file.error().text));
  std::vector<char> buffer(65536);
  Sha256 sha;
  while (true) {
    auto n = file->read(buffer);
    if (!n) return fail(fmt::format("{}: {}", display(path), n.error().text));
    // A read of zero bytes is the end; an empty file gets here without any update.
    if (*n == 0) break;
    // Only the first *n bytes are fresh; a short read leaves older data behind them.
    sha.update(std::string_view(buffer.data(), *n));
  }
  return hex(sha.finish());
}

bool digests_equal(std::string_view a, std::string_view b) { return ascii_iequal(a, b); }

}  // namespace kestrun::fetch
