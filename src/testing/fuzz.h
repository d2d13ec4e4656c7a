// Helpers of the fuzz targets.
//
// fuzz_parts splits one input into the parts of a multi-part target. The parts are separated by
// a line holding only "%%": the bytes "\n%%\n". Part i ends at the i-th separator; the last part
// runs to the end of the input and may hold further separators. Missing parts are empty. The
// scheme is stable, so seeds and saved crash inputs keep their meaning.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::testing {

inline constexpr std::string_view FUZZ_SEPARATOR = "\n%%\n";

template <std::size_t N>
std::array<std::string_view, N> fuzz_parts(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::array<std::string_view, N> parts{};
  for (std::size_t i = 0; i + 1 < N; ++i) {
    std::size_t at = rest.find(FUZZ_SEPARATOR);
    if (at == std::string_view::npos) {
      parts[i] = rest;
      return parts;
    }
    parts[i] = rest.substr(0, at);
    rest.remove_prefix(at + FUZZ_SEPARATOR.size());
  }
  parts[N - 1] = rest;
  return parts;
}

// Whether `edited` is `original` with bytes only inserted: every byte of the original survives,
// in order, and no line end is lost.
inline bool only_inserted(std::string_view original, std::string_view edited) {
  std::size_t i = 0;
  for (char c : edited) {
    if (i < original.size() && original[i] == c) ++i;
  }
  if (i != original.size()) return false;
  std::size_t lines = 0, lines_after = 0;
  for (char c : original) lines += c == '\n';
  for (char c : edited) lines_after += c == '\n';
  return lines_after >= lines;
}

// The lines of a text, each without its "\n"; a final line end adds no empty line.
inline std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return out;
}

}  // namespace kestrun::testing
