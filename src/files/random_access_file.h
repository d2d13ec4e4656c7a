// A file read at chosen offsets, as the ZIP reader needs it (its directory sits at the end).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "util/file.h"

namespace kestrun::files {

class RandomAccessFile {
 public:
  // Opens for reading, sharing read, write and delete with others; the size is taken now.
  // `pinned`: shared for reading only, so that until it is closed nobody may write, rename or
  // delete the file (Windows; POSIX has no such sharing and opens it as usual).
  static OsResult<RandomAccessFile> open(const std::filesystem::path& path, bool pinned = false);

  RandomAccessFile(RandomAccessFile&& other) noexcept;
  RandomAccessFile& operator=(RandomAccessFile&& other) noexcept;
  RandomAccessFile(const RandomAccessFile&) = delete;
  RandomAccessFile& operator=(const RandomAccessFile&) = delete;
  ~RandomAccessFile();

  std::uint64_t size() const { return size_; }
  // Fills `out` from `offset` on; fewer bytes only where the file ends.
  OsResult<std::size_t> read_at(std::uint64_t offset, std::span<char> out);

 private:
  RandomAccessFile(std::intptr_t handle, std::uint64_t size) : handle_(handle), size_(size) {}
  void close();
  std::intptr_t handle_;
  std::uint64_t size_;
};

}  // namespace kestrun::files
