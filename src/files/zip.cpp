// The ZIP reader: end records, central directory, local headers, stored and raw-deflate data.
#include "files/zip.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "util/text.h"

namespace kestrun::files {

namespace {

constexpr std::uint32_t LOCAL_SIG = 0x04034b50;
constexpr std::uint32_t CENTRAL_SIG = 0x02014b50;
constexpr std::uint32_t END_SIG = 0x06054b50;
constexpr std::uint32_t END64_SIG = 0x06064b50;
constexpr std::uint32_t LOCATOR64_SIG = 0x07064b50;
constexpr std::size_t LOCAL_FIXED = 30;
constexpr std::size_t CENTRAL_FIXED = 46;
constexpr std::size_t END_FIXED = 22;
constexpr std::size_t END64_FIXED = 56;
constexpr std::size_t LOCATOR64_FIXED = 20;
constexpr std::size_t MAX_COMMENT = 0xFFFF;
constexpr std::size_t BUFFER = 64 * 1024;

constexpr std::uint16_t FLAG_ENCRYPTED = 0x0001;
constexpr std::uint16_t FLAG_STRONG_ENCRYPTION = 0x0040;
constexpr std::uint16_t FLAG_UTF8 = 0x0800;
constexpr std::uint16_t METHOD_STORED = 0;
constexpr std::uint16_t METHOD_DEFLATE = 8;
constexpr std::uint16_t METHOD_AES = 99;
constexpr std::uint16_t EXTRA_ZIP64 = 0x0001;
constexpr std::uint16_t EXTRA_UNICODE_PATH = 0x7075;

// Code page 437, the format's default for names without the UTF-8 flag: bytes 0x80 to 0xFF.
constexpr char16_t CP437_HIGH[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

std::uint16_t u16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) |
                                    static_cast<unsigned char>(p[1]) << 8);
}

std::uint32_t u32(const char* p) {
  return static_cast<std::uint32_t>(u16(p)) | static_cast<std::uint32_t>(u16(p + 2)) << 16;
}

std::uint64_t u64(const char* p) {
  return static_cast<std::uint64_t>(u32(p)) | static_cast<std::uint64_t>(u32(p + 4)) << 32;
}

// a + b, or nothing when it does not fit.
std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  if (a > UINT64_MAX - b) return std::nullopt;
  return a + b;
}

std::uint32_t crc_of(std::uint32_t crc, const char* data, std::size_t n) {
  while (n > 0) {
    auto chunk = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
    crc = static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(data), chunk));
    data += chunk;
    n -= chunk;
  }
  return crc;
}

std::string cp437_to_utf8(std::string_view raw) {
  std::u16string wide;
  wide.reserve(raw.size());
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    wide.push_back(b < 0x80 ? static_cast<char16_t>(b) : CP437_HIGH[b - 0x80]);
  }
  return utf16_to_utf8(wide);
}

std::string method_text(std::uint16_t method) {
  switch (method) {
    case 1:
      return "1 (shrink)";
    case 6:
      return "6 (implode)";
    case 9:
      return "9 (deflate64)";
    case 12:
      return "12 (bzip2)";
    case 14:
      return "14 (LZMA)";
    case 93:
      return "93 (Zstandard)";
    case 95:
      return "95 (XZ)";
    case 98:
      return "98 (PPMd)";
    default:
      return std::to_string(method);
  }
}

std::string entry_text(std::string_view name) { return fmt::format("entry {}", quoted_form(name)); }

// Exact reads at offsets through one buffer, for the many small records of the central
// directory. A directory up to HELD_MAX (with the end records after it) is held whole once
// read (hold), so that the check of every record before extraction and the extraction itself
// read it from the archive once between them.
class Cursor {
 public:
  explicit Cursor(InFile* file) : file_(file), buf_(new char[BUFFER]), cap_(BUFFER) {}

  Result<void> read(std::uint64_t offset, char* out, std::size_t n) {
    if (n == 0) return {};
    auto end = add(offset, n);
    if (!end || *end > file_->size()) return fail("the archive ends inside a record");
    if (offset >= buf_offset_ && *end <= buf_offset_ + buf_len_) {
      std::memcpy(out, buf_.get() + (offset - buf_offset_), n);
      return {};
    }
    // Read into the buffer, never past the file's end, so that a later hold of the bytes
    // before these can keep them.
    std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::max(n, BUFFER), file_->size() - offset));
    if (want > cap_) grow(want);
    TRY(fetch(offset, std::span<char>(buf_.get(), want)));
    buf_offset_ = offset;
    buf_len_ = want;
    std::memcpy(out, buf_.get(), n);
    return {};
  }

  // Holds [offset, the file's end) when it is at most HELD_MAX bytes, reading only what the
  // buffer does not hold yet (the end of the file, read first to find the end record).
  Result<void> hold(std::uint64_t offset) {
    if (offset > file_->size() || file_->size() - offset > HELD_MAX) return {};
    const auto len = static_cast<std::size_t>(file_->size() - offset);
    std::unique_ptr<char[]> held(new char[std::max(len, BUFFER)]);
    std::size_t have = 0;  // bytes at the end of [offset, size) the buffer already holds
    if (buf_len_ > 0 && buf_offset_ + buf_len_ == file_->size()) {
      have = std::min(buf_len_, len);
      std::memcpy(held.get() + (len - have), buf_.get() + (buf_len_ - have), have);
    }
    auto got = file_->read_at(offset, std::span<char>(held.get(), len - have));
    buf_len_ = 0;
    if (!got) return fail(got.error().text);
    if (*got < len - have) return fail("the archive ends inside a record");
    buf_ = std::move(held);
    cap_ = std::max(len, BUFFER);
    buf_offset_ = offset;
    buf_len_ = len;
    return {};
  }

 private:
  static constexpr std::size_t HELD_MAX = 8 * 1024 * 1024;

  void grow(std::size_t want) {
    buf_len_ = 0;
    buf_.reset(new char[want]);
    cap_ = want;
  }

  Result<void> fetch(std::uint64_t offset, std::span<char> out) {
    buf_len_ = 0;
    auto got = file_->read_at(offset, out);
    if (!got) return fail(got.error().text);
    if (*got < out.size()) return fail("the archive ends inside a record");
    return {};
  }

  InFile* file_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_;
  std::uint64_t buf_offset_ = 0;
  std::size_t buf_len_ = 0;
};

struct Extra {
  std::string_view data;
  // The payload of the first field with this id, if any.
  std::optional<std::string_view> find(std::uint16_t id) const {
    std::size_t at = 0;
    while (at + 4 <= data.size()) {
      std::uint16_t field = u16(data.data() + at);
      std::size_t len = u16(data.data() + at + 2);
      if (at + 4 + len > data.size()) return std::nullopt;
      if (field == id) return data.substr(at + 4, len);
      at += 4 + len;
    }
    return std::nullopt;
  }
};

// What the end records say about the central directory.
struct EndRecord {
  std::uint64_t at = 0;  // the end of central directory record's offset
  std::uint32_t disk = 0, cd_disk = 0;
  std::uint64_t on_disk = 0, count = 0;
  std::uint64_t cd_size = 0, cd_offset = 0;
  // Where the central directory must end at the latest: the first end record that follows it.
  std::uint64_t directory_end = 0;
  bool zip64 = false;  // the values come from the ZIP64 end record
};

// Whether Windows writes a path component as the file of that name: not a device (the base name
// before the first dot, trailing spaces dropped, is what Windows compares), and not a name it
// would shorten by dropping a trailing dot or space.
bool plain_component(std::string_view part) {
  if (part.back() == '.' || part.back() == ' ') return false;
  std::string base = ascii_lower(part.substr(0, part.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  if (base == "con" || base == "prn" || base == "aux" || base == "nul") return false;
  if (base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '1' &&
      base[3] <= '9') {
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> enclosed_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.empty()) return std::filesystem::path();
  if (name[0] == '/' || name[0] == '\\') return std::nullopt;  // a root, or a share prefix
  // A drive. Any character before the colon counts: the Windows path library reads "1:" as a
  // root name too, and joining a path with a root name would replace the destination.
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;
  // Anywhere else a colon names an alternate data stream of the file before it.
  if (name.find(':') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t stop = name.find_first_of("/\\", start);
    if (stop == std::string_view::npos) stop = name.size();
    std::string_view part = name.substr(start, stop - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      if (!plain_component(part)) return std::nullopt;
      parts.push_back(part);
    }
    start = stop + 1;
  }
  // Joined as one text: appending the parts one by one would let a later part such as "C:x"
  // replace the whole path on Windows.
  std::string joined;
  for (std::string_view part : parts) {
    if (!joined.empty()) joined += static_cast<char>(std::filesystem::path::preferred_separator);
    joined += part;
  }
  std::filesystem::path out = path_from_utf8(joined);
  if (out.has_root_path()) return std::nullopt;
  return out;
}

// ---- EntryReader ------------------------------------------------------------------------------

EntryReader::EntryReader(InFile* file, const ZipEntry& entry, std::uint64_t data_start)
    : file_(file),
      name_(entry.name),
      method_(entry.method),
      expected_crc_(entry.crc32),
      expected_size_(entry.size),
      next_(data_start),
      end_(data_start + entry.compressed_size),
      crc_(static_cast<std::uint32_t>(crc32(0, nullptr, 0))) {}

EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;

EntryReader::~EntryReader() {
  if (z_) inflateEnd(z_.get());
}

std::string EntryReader::damaged(std::string_view what) const {
  return fmt::format("{}: {}", entry_text(name_), what);
}

Result<std::size_t> EntryReader::read(std::span<char> out) {
  if (done_) return 0;
  if (out.empty()) return 0;
  std::size_t n = TRY(method_ == METHOD_STORED ? read_stored(out) : read_deflated(out));
  if (n == 0) return finish();
  produced_ += n;
  if (produced_ > expected_size_) {
    return fail(
        damaged(fmt::format("size mismatch: more than the {} bytes recorded", expected_size_)));
  }
  crc_ = crc_of(crc_, out.data(), n);
  return n;
}

Result<std::size_t> EntryReader::read_stored(std::span<char> out) {
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), end_ - next_));
  if (want == 0) return 0;
  auto got = file_->read_at(next_, out.first(want));
  if (!got) return fail(damaged(got.error().text));
  if (*got < want) return fail(damaged("the archive ends inside the entry's data"));
  next_ += want;
  return want;
}

Result<std::size_t> EntryReader::read_deflated(std::span<char> out) {
  if (stream_end_) return 0;
  if (!z_ && next_ == end_ && expected_size_ == 0) {
    // Some writers store an empty file as deflated with no compressed bytes at all.
    stream_end_ = true;
    return 0;
  }
  if (!z_) {
    z_ = std::make_unique<z_stream>();
    if (inflateInit2(z_.get(), -MAX_WBITS) != Z_OK) {
      z_.reset();
      return fail(damaged("cannot start inflating"));
    }
    in_.reset(new char[BUFFER]);
  }
  z_stream& z = *z_;
  std::size_t want = std::min<std::size_t>(out.size(), 1u << 30);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(want);
  while (z.avail_out == want) {
    if (z.avail_in == 0 && next_ < end_) {
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(BUFFER, end_ - next_));
      auto got = file_->read_at(next_, std::span<char>(in_.get(), take));
      if (!got) return fail(damaged(got.error().text));
      if (*got < take) return fail(damaged("the archive ends inside the entry's data"));
      next_ += take;
      z.next_in = reinterpret_cast<Bytef*>(in_.get());
      z.avail_in = static_cast<uInt>(take);
    }
    int ret = inflate(&z, Z_NO_FLUSH);
    if (ret == Z_STREAM_END) {
      stream_end_ = true;
      break;
    }
    if (ret == Z_BUF_ERROR && z.avail_in == 0 && next_ == end_) {
      return fail(damaged("the compressed data ends early"));
    }
    if (ret != Z_OK && ret != Z_BUF_ERROR) {
      return fail(damaged(fmt::format("damaged compressed data ({})",
                                      z.msg != nullptr ? z.msg : "inflate failed")));
    }
  }
  return want - z.avail_out;
}

Result<std::size_t> EntryReader::finish() {
  done_ = true;
  if (z_ && (z_->avail_in != 0 || next_ != end_)) {
    return fail(damaged("size mismatch: the compressed data ends before its recorded size"));
  }
  if (produced_ != expected_size_) {
    return fail(
        damaged(fmt::format("size mismatch: {} bytes, {} recorded", produced_, expected_size_)));
  }
  if (crc_ != expected_crc_) {
    return fail(
        damaged(fmt::format("CRC-32 mismatch: {:08x}, {:08x} recorded", crc_, expected_crc_)));
  }
  return 0;
}

// ---- ZipReader --------------------------------------------------------------------------------

struct ZipReader::Impl {
  explicit Impl(std::unique_ptr<InFile> f) : file(std::move(f)), cursor(file.get()) {}

  std::unique_ptr<InFile> file;
  Cursor cursor;
  std::uint64_t cd_start = 0;
  std::uint64_t cd_end = 0;
  // Added to every offset the archive records: bytes put in front of the archive (a
  // self-extracting stub) after it was made.
  std::uint64_t bias = 0;
  std::uint64_t next_offset = 0;
  std::uint64_t next_index = 0;

  // The central directory's place, size and entry count, in three steps: the end record, the
  // ZIP64 records that may stand in for its values, and the checked place of the directory.
  // Sets cd_start, cd_end and bias; returns the count.
  Result<std::uint64_t> find_directory();
  // The end of central directory record: the last one whose comment reaches the end of the
  // file, else the last one that fits in it.
  Result<EndRecord> find_end_record();
  // When a ZIP64 locator stands right before the end record, takes the values of the ZIP64 end
  // record it points to.
  Result<void> read_zip64(EndRecord& end);
  // Checks that the archive is whole and the directory lies before `end.directory_end` and can
  // hold `end.count` records; finds it right before the end records when bytes were put in front.
  Result<void> take_directory(const EndRecord& end);
  Result<ZipEntry> read_record(std::uint64_t& offset);
};

Result<std::uint64_t> ZipReader::Impl::find_directory() {
  EndRecord end = TRY(find_end_record());
  TRY(read_zip64(end));
  TRY(take_directory(end));
  TRY(cursor.hold(cd_start));
  return end.count;
}

Result<EndRecord> ZipReader::Impl::find_end_record() {
  std::uint64_t size = file->size();
  if (size < END_FIXED) {
    return fail("not a ZIP archive: too short for an end of central directory record");
  }
  // The end record is the last thing in the file, followed only by its comment.
  std::size_t tail_len =
      static_cast<std::size_t>(std::min<std::uint64_t>(size, END_FIXED + MAX_COMMENT));
  std::vector<char> tail(tail_len);
  std::uint64_t tail_start = size - tail_len;
  TRY(cursor.read(tail_start, tail.data(), tail_len));
  std::optional<std::size_t> found;
  std::optional<std::size_t> loose;  // a record followed by more than its comment
  for (std::size_t i = tail_len - END_FIXED + 1; i-- > 0;) {
    if (u32(tail.data() + i) != END_SIG) continue;
    std::size_t comment = u16(tail.data() + i + 20);
    if (i + END_FIXED + comment == tail_len) {
      found = i;
      break;
    }
    if (!loose && i + END_FIXED + comment <= tail_len) loose = i;
  }
  if (!found) found = loose;
  if (!found) return fail("not a ZIP archive: no end of central directory record");
  const char* rec = tail.data() + *found;
  EndRecord end;
  end.at = tail_start + *found;
  end.disk = u16(rec + 4);
  end.cd_disk = u16(rec + 6);
  end.on_disk = u16(rec + 8);
  end.count = u16(rec + 10);
  end.cd_size = u32(rec + 12);
  end.cd_offset = u32(rec + 16);
  end.directory_end = end.at;
  return end;
}

Result<void> ZipReader::Impl::read_zip64(EndRecord& end) {
  if (end.at < LOCATOR64_FIXED) return {};
  std::array<char, LOCATOR64_FIXED> loc;
  TRY(cursor.read(end.at - LOCATOR64_FIXED, loc.data(), loc.size()));
  if (u32(loc.data()) != LOCATOR64_SIG) return {};
  end.zip64 = true;
  std::uint64_t at = u64(loc.data() + 8);
  if (u32(loc.data() + 16) > 1) return fail("split archives are not supported");
  if (at > end.at - LOCATOR64_FIXED || end.at - LOCATOR64_FIXED - at < END64_FIXED) {
    return fail("the ZIP64 end of central directory record is out of place");
  }
  std::array<char, END64_FIXED> rec;
  TRY(cursor.read(at, rec.data(), rec.size()));
  if (u32(rec.data()) != END64_SIG) {
    return fail("the ZIP64 end of central directory record is missing");
  }
  end.disk = u32(rec.data() + 16);
  end.cd_disk = u32(rec.data() + 20);
  end.on_disk = u64(rec.data() + 24);
  end.count = u64(rec.data() + 32);
  end.cd_size = u64(rec.data() + 40);
  end.cd_offset = u64(rec.data() + 48);
  end.directory_end = at;
  return {};
}

Result<void> ZipReader::Impl::take_directory(const EndRecord& end) {
  if (end.disk != 0 || end.cd_disk != 0 || end.on_disk != end.count) {
    return fail("split archives are not supported");
  }
  cd_start = end.cd_offset;
  auto recorded_end = add(end.cd_offset, end.cd_size);
  if (!end.zip64 && end.count > 0 && end.cd_size <= end.directory_end &&
      (!recorded_end || *recorded_end != end.directory_end)) {
    // The directory is not where the end record says but right before it: bytes were put in
    // front of the archive after it was made (a self-extracting stub), or a streaming writer
    // recorded the offset as all ones without ZIP64 records.
    std::uint64_t right_before = end.directory_end - end.cd_size;
    std::array<char, 4> sig{};
    bool at_recorded = recorded_end && *recorded_end <= end.directory_end &&
                       cursor.read(end.cd_offset, sig.data(), sig.size()) &&
                       u32(sig.data()) == CENTRAL_SIG;
    if (!at_recorded && cursor.read(right_before, sig.data(), sig.size()) &&
        u32(sig.data()) == CENTRAL_SIG) {
      if (end.cd_offset == 0xFFFFFFFF) {
        cd_start = right_before;
      } else if (right_before > end.cd_offset) {
        bias = right_before - end.cd_offset;
        cd_start = right_before;
      }
    }
  }
  auto directory_stop = add(cd_start, end.cd_size);
  if (!directory_stop || *directory_stop > end.directory_end) {
    return fail("the central directory lies outside the archive");
  }
  cd_end = *directory_stop;
  // Every record takes at least its fixed part: a count beyond that is a lie.
  if (end.count > end.cd_size / CENTRAL_FIXED) {
    return fail(fmt::format("the central directory is too small for {} entries", end.count));
  }
  return {};
}

Result<ZipEntry> ZipReader::Impl::read_record(std::uint64_t& offset) {
  std::array<char, CENTRAL_FIXED> fixed;
  if (cd_end - offset < CENTRAL_FIXED) return fail("the central directory ends early");
  TRY(cursor.read(offset, fixed.data(), fixed.size()));
  if (u32(fixed.data()) != CENTRAL_SIG) return fail("damaged central directory record");
  ZipEntry e;
  e.flags = u16(fixed.data() + 8);
  e.method = u16(fixed.data() + 10);
  e.crc32 = u32(fixed.data() + 16);
  e.compressed_size = u32(fixed.data() + 20);
  e.size = u32(fixed.data() + 24);
  std::size_t name_len = u16(fixed.data() + 28);
  std::size_t extra_len = u16(fixed.data() + 30);
  std::size_t comment_len = u16(fixed.data() + 32);
  std::uint32_t disk = u16(fixed.data() + 34);
  e.header_offset = u32(fixed.data() + 42);
  std::uint64_t record_len = CENTRAL_FIXED + name_len + extra_len + comment_len;
  if (cd_end - offset < record_len) return fail("the central directory ends early");

  std::string raw(name_len, '\0');
  TRY(cursor.read(offset + CENTRAL_FIXED, raw.data(), name_len));
  std::string extra_bytes(extra_len, '\0');
  TRY(cursor.read(offset + CENTRAL_FIXED + name_len, extra_bytes.data(), extra_len));
  Extra extra{extra_bytes};

  // ZIP64: the values that did not fit hold all ones and follow in this order.
  if (e.size == 0xFFFFFFFF || e.compressed_size == 0xFFFFFFFF || e.header_offset == 0xFFFFFFFF ||
      disk == 0xFFFF) {
    auto field = extra.find(EXTRA_ZIP64);
    std::string_view data = field ? *field : std::string_view();
    auto take = [&](auto& value, std::size_t width) -> bool {
      if (data.size() < width) return false;
      value = width == 8 ? u64(data.data()) : u32(data.data());
      data.remove_prefix(width);
      return true;
    };
    bool ok = true;
    if (e.size == 0xFFFFFFFF) ok = ok && take(e.size, 8);
    if (e.compressed_size == 0xFFFFFFFF) ok = ok && take(e.compressed_size, 8);
    if (e.header_offset == 0xFFFFFFFF) ok = ok && take(e.header_offset, 8);
    if (disk == 0xFFFF) ok = ok && take(disk, 4);
    if (!ok) {
      return fail(fmt::format("{}: the ZIP64 extra field is missing or short",
                              entry_text(utf8_lossy(raw))));
    }
  }
  if (disk != 0) return fail("split archives are not supported");

  if ((e.flags & FLAG_UTF8) || valid_utf8(raw)) {
    // Writers that leave the flag unset often store UTF-8 all the same; code page 437 text
    // beyond ASCII is hardly ever valid UTF-8.
    e.name = utf8_lossy(raw);
  } else {
    e.name = cp437_to_utf8(raw);
  }
  if (!(e.flags & FLAG_UTF8)) {
    // A UTF-8 form of the name, valid while it was made from the name that is stored.
    auto unicode = extra.find(EXTRA_UNICODE_PATH);
    if (unicode && unicode->size() >= 5 && (*unicode)[0] == 1 &&
        raw.find('\0') == std::string::npos &&
        u32(unicode->data() + 1) ==
            crc_of(static_cast<std::uint32_t>(crc32(0, nullptr, 0)), raw.data(), raw.size())) {
      e.name = utf8_lossy(unicode->substr(5));
    }
  }
  e.folder = !e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\');
  auto shifted = add(e.header_offset, bias);
  if (!shifted) return fail(fmt::format("{}: damaged local header offset", entry_text(e.name)));
  e.header_offset = *shifted;
  offset += record_len;
  return e;
}

ZipReader::ZipReader(std::unique_ptr<Impl> impl, std::uint64_t count, std::uint64_t total_size)
    : impl_(std::move(impl)), count_(count), total_size_(total_size) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

Result<ZipReader> ZipReader::open(std::unique_ptr<InFile> file) {
  auto impl = std::make_unique<Impl>(std::move(file));
  std::uint64_t count = TRY(impl->find_directory());
  if (count > MAX_ENTRIES) {
    return fail(
        fmt::format("{} entries, more than the {} an archive may hold", count, MAX_ENTRIES));
  }
  // One pass over every record first, keeping only the folded names, so that a damaged
  // directory or an unsafe name is refused before anything is written.
  struct Named {
    std::string path;  // the entry's enclosed path
    std::string name;  // as stored
  };
  std::unordered_map<std::string, Named> folded;  // by its path in lower case
  folded.reserve(static_cast<std::size_t>(count));
  std::uint64_t total = 0;
  std::uint64_t offset = impl->cd_start;
  for (std::uint64_t i = 0; i < count; ++i) {
    ZipEntry e = TRY(impl->read_record(offset));
    auto enclosed = enclosed_name(e.name);
    // The name is shown in its quoted form: it comes from a hostile archive, and its control
    // characters (a NUL, terminal escapes) must not reach the operator's terminal as they are.
    // A file whose name comes down to nothing would be written as the destination itself.
    if (!enclosed || (!e.folder && enclosed->empty())) {
      return fail(fmt::format("unsafe entry {}", quoted_form(e.name)));
    }
    if (!enclosed->empty()) {
      // Windows compares names without regard to case: two such entries would be one file.
      // The same path twice is left as it was, the later entry replacing the earlier.
      std::string path = display(*enclosed);
      auto [at, fresh] = folded.try_emplace(ascii_lower(path), Named{path, e.name});
      if (!fresh && at->second.path != path) {
        return fail(fmt::format("entries {} and {} differ only in letter case",
                                quoted_form(at->second.name), quoted_form(e.name)));
      }
    }
    total = e.size > UINT64_MAX - total ? UINT64_MAX : total + e.size;
  }
  impl->next_offset = impl->cd_start;
  return ZipReader(std::move(impl), count, total);
}

Result<std::optional<ZipEntry>> ZipReader::next() {
  if (impl_->next_index >= count_) return std::optional<ZipEntry>();
  ZipEntry e = TRY(impl_->read_record(impl_->next_offset));
  ++impl_->next_index;
  return std::optional<ZipEntry>(std::move(e));
}

Result<EntryReader> ZipReader::open_entry(const ZipEntry& entry) {
  auto refuse = [&](std::string_view why) {
    return fail(fmt::format("{}: {}", entry_text(entry.name), why));
  };
  if ((entry.flags & (FLAG_ENCRYPTED | FLAG_STRONG_ENCRYPTION)) || entry.method == METHOD_AES) {
    return refuse("encrypted entries are not supported");
  }
  if (entry.method != METHOD_STORED && entry.method != METHOD_DEFLATE) {
    return refuse(fmt::format("compression method {} is not supported", method_text(entry.method)));
  }
  if (entry.method == METHOD_STORED && entry.compressed_size != entry.size) {
    return refuse("size mismatch: a stored entry with different sizes");
  }
  std::array<char, LOCAL_FIXED> local;
  auto local_end = add(entry.header_offset, LOCAL_FIXED);
  if (!local_end || *local_end > impl_->cd_start) {
    return refuse("the local header lies outside the archive");
  }
  auto got = impl_->file->read_at(entry.header_offset, local);
  if (!got) return refuse(got.error().text);
  if (*got < local.size()) return refuse("the archive ends inside the local header");
  if (u32(local.data()) != LOCAL_SIG) return refuse("the local header is missing");
  std::uint64_t data_start = *local_end + u16(local.data() + 26) + u16(local.data() + 28);
  auto data_end = add(data_start, entry.compressed_size);
  // DirEntry data comes before the central directory; anything else is a damaged archive.
  if (!data_end || *data_end > impl_->cd_start) {
    return refuse("the entry's data runs past the end of the archive's data");
  }
  return EntryReader(impl_->file.get(), entry, data_start);
}

}  // namespace kestrun::files
