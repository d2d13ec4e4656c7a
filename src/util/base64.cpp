// Base64 encoding: three bytes become four characters, the last group padded with "=".
#include "util/base64.h"

namespace kestrun {

std::string base64_encode(std::string_view bytes) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned group = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += ALPHABET[(group >> 18) & 63];
    out += ALPHABET[(group >> 12) & 63];
    out += ALPHABET[(group >> 6) & 63];
    out += ALPHABET[group & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned group = byte(i) << 16;
    if (rest == 2) group |= byte(i + 1) << 8;
    out += ALPHABET[(group >> 18) & 63];
    out += ALPHABET[(group >> 12) & 63];
    out += rest == 2 ? ALPHABET[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace kestrun
