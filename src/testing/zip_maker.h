// Hand-made ZIP archives for tests: exactly the bytes asked for, damage included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrun::files {

struct ZipItem {
  std::string name;
  std::string data;
  // 0 stored, 8 deflate (raw, made with zlib); any other number is written as stored bytes.
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::optional<std::uint32_t> crc = std::nullopt;         // instead of the data's CRC-32
  std::optional<std::uint64_t> size = std::nullopt;        // instead of the data's size
  std::optional<std::uint64_t> compressed = std::nullopt;  // instead of the stored bytes' size
};

// A single-disk archive with local headers, a central directory and an end record; with more
// than 65535 items, ZIP64 end records before it hold their count.
std::string make_zip(const std::vector<ZipItem>& items, const std::string& comment = "");

}  // namespace kestrun::files
