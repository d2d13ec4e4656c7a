// Made-up data for the benchmarks: files of text-like or random bytes, the same for every run.
// Header only, so that the benchmarks (which link only the core library) can use it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace kestrun::bench {

inline void write_file(const std::filesystem::path& path, const std::string& data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Text-like content (compresses about as source code does) or noise (does not compress).
inline std::string content(std::mt19937_64& rng, std::size_t size, bool noise) {
  static const char* WORDS[] = {"payment", "gateway", "till",  "receipt", "terminal", "config",
                                "import",  "return",  "value", "self",    "def",      "class",
                                "{",       "}",       "if",    "else",    "for",      "in",
                                "=",       "(",       ")",     "\n",      "    "};
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    if (noise) {
      std::uint64_t v = rng();
      out.append(reinterpret_cast<const char*>(&v), 8);
    } else {
      out += WORDS[rng() % (sizeof WORDS / sizeof *WORDS)];
      out += ' ';
    }
  }
  out.resize(size);
  return out;
}

}  // namespace kestrun::bench
