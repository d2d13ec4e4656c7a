// The order of version texts.
#include "manifest/version.h"

#include <algorithm>
#include <charconv>

namespace kestrun::manifest {

namespace {

// Orders version texts by cutting each into a list of numbers and an optional pre-release text,
// then comparing the numbers first and the text only on a tie. No input is refused: a piece that
// cannot be read becomes 0, so different texts such as "1.x" and "1.0" can compare equal.
std::uint64_t piece_value(std::string_view piece) {
  if (piece.empty()) return 0;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // Anything but digits only, or a value beyond 64 bits, counts as 0.
  if (ec != std::errc() || end != piece.data() + piece.size()) return 0;
  return value;
}

}  // namespace

SplitVersion split(std::string_view version) {
  // The "+" is cut before "-" is sought, otherwise the dash in "1+b-c" would start a pre-release
  // text.
  version = version.substr(0, version.find('+'));
  SplitVersion out;
  std::string_view numeric = version;
  if (auto dash = version.find('-'); dash != std::string_view::npos) {
    numeric = version.substr(0, dash);
    out.pre = std::string(version.substr(dash + 1));
  }
  // Runs at least once, so `numbers` is never empty: "" gives {0}, and "1..x.07" gives {1, 0, 0,
  // 7}.
  while (true) {
    auto dot = numeric.find('.');
    out.numbers.push_back(piece_value(numeric.substr(0, dot)));
    if (dot == std::string_view::npos) break;
    numeric.remove_prefix(dot + 1);
  }
  return out;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  SplitVersion x = split(a);
  SplitVersion y = split(b);
  std::size_t n = std::max(x.numbers.size(), y.numbers.size());
  x.numbers.resize(n, 0);
  y.numbers.resize(n, 0);
  if (auto c = x.numbers <=> y.numbers; c != 0) return c;
  if (!x.pre && !y.pre) return std::strong_ordering::equal;
  if (!y.pre) return std::strong_ordering::less;
  if (!x.pre) return std::strong_ordering::greater;
  // Byte order: compare as unsigned bytes, a prefix being less.
  std::string_view p = *x.pre;
  std::string_view q = *y.pre;
  // Digits in this text have no numeric meaning: "rc10" comes before "rc2" because '1' is less
  // than '2'.
  return std::lexicographical_compare_three_way(
      p.begin(), p.end(), q.begin(), q.end(), [](char l, char r) {
        return static_cast<unsigned char>(l) <=> static_cast<unsigned char>(r);
      });
}

}  // namespace kestrun::manifest
