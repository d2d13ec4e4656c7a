// A ZIP archive reader over zlib: the central directory (ZIP64 included), local headers, and the
// stored and deflate methods. Entries are read in the archive's order through fixed buffers, so
// memory does not grow with the archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "files/file_ops.h"
#include "util/expected.h"

struct z_stream_s;

namespace kestrun::files {

// One entry as its central directory record describes it.
struct ZipEntry {
  // The stored name as UTF-8 (names without the UTF-8 flag are read as code page 437, unless a
  // Unicode path field carries their UTF-8 form).
  std::string name;
  // The name ends with "/" or "\".
  bool folder = false;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  // Where the entry's local header starts in the archive file.
  std::uint64_t header_offset = 0;
};

// The most entries an archive may hold; one with more is refused before any is read.
inline constexpr std::uint64_t MAX_ENTRIES = 100'000;

// The name as a relative path that stays inside the destination and names a plain file or
// folder on Windows, or nothing when it would not: a NUL in it, an absolute name (a drive: any
// character and a colon; a share prefix; a leading separator), more ".." components at some
// point than normal components before them, a colon anywhere (an alternate data stream), or a
// component that Windows would read as something else: a reserved device name (CON, PRN, AUX,
// NUL, COM1-COM9, LPT1-LPT9 in any letter case, also with an extension, "con.txt"), or a name
// ending in a dot or a space, which Windows would silently drop. Both "/" and "\" separate; "."
// and empty components are dropped. A name of only dropped components gives an empty path.
std::optional<std::filesystem::path> enclosed_name(std::string_view name);

// The uncompressed contents of one entry. Its CRC-32 and size are checked when its end is
// reached: a mismatch is the error of the read that reaches the end.
class EntryReader {
 public:
  EntryReader(EntryReader&&) noexcept;
  EntryReader& operator=(EntryReader&&) noexcept;
  ~EntryReader();

  // Up to out.size() bytes; 0 once the whole entry has been read and checked.
  Result<std::size_t> read(std::span<char> out);

 private:
  friend class ZipReader;
  EntryReader(InFile* file, const ZipEntry& entry, std::uint64_t data_start);
  Result<std::size_t> read_stored(std::span<char> out);
  Result<std::size_t> read_deflated(std::span<char> out);
  Result<std::size_t> finish();
  std::string damaged(std::string_view what) const;

  InFile* file_;
  std::string name_;
  std::uint16_t method_;
  std::uint32_t expected_crc_;
  std::uint64_t expected_size_;
  std::uint64_t next_;  // next compressed byte to fetch
  std::uint64_t end_;   // one past the entry's last compressed byte
  std::uint64_t produced_ = 0;
  std::uint32_t crc_ = 0;
  bool stream_end_ = false;
  bool done_ = false;
  std::unique_ptr<z_stream_s> z_;
  std::unique_ptr<char[]> in_;
};

class ZipReader {
 public:
  // Finds the end of central directory record (after a comment, through the ZIP64 records when
  // they are there) and checks every central directory record once, so that a bad archive is
  // refused before anything is unpacked: more than MAX_ENTRIES entries, an entry whose name
  // enclosed_name() refuses ("unsafe entry {quoted name}", also a file whose name comes down to
  // nothing), and two entries whose whole paths differ only in ASCII letter case, which Windows
  // would write to one file ("entries {quoted} and {quoted} differ only in letter case"). An
  // error is the reader's own text, without the archive's name.
  static Result<ZipReader> open(std::unique_ptr<InFile> file);

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  std::uint64_t entry_count() const { return count_; }
  // The sum of every entry's uncompressed size as the central directory records it (saturating
  // at the type's end): what unpacking the archive writes.
  std::uint64_t total_size() const { return total_size_; }

  // The next entry in the archive's order, or nothing after the last.
  Result<std::optional<ZipEntry>> next();

  // A reader of the entry's contents. Refuses encrypted entries and methods other than stored
  // and deflate, and entries whose data lies outside the archive. The ZipReader must outlive it.
  Result<EntryReader> open_entry(const ZipEntry& entry);

 private:
  struct Impl;
  explicit ZipReader(std::unique_ptr<Impl> impl, std::uint64_t count, std::uint64_t total_size);
  std::unique_ptr<Impl> impl_;
  std::uint64_t count_;
  std::uint64_t total_size_;
};

}  // namespace kestrun::files
