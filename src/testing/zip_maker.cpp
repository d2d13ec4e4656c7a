// make_zip: little-endian records written field by field.
#include "testing/zip_maker.h"

#include <zlib.h>

#include "util/expected.h"

namespace kestrun::files {

namespace {

void put16(std::string& out, std::uint64_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, std::uint64_t v) {
  put16(out, v & 0xFFFF);
  put16(out, (v >> 16) & 0xFFFF);
}

void put64(std::string& out, std::uint64_t v) {
  put32(out, v & 0xFFFFFFFF);
  put32(out, v >> 32);
}

std::string raw_deflate(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    invariant_broken("deflate starts");
  }
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) invariant_broken("deflate finishes");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

std::string make_zip(const std::vector<ZipItem>& items, const std::string& comment) {
  std::string out;
  std::string central;
  for (const ZipItem& item : items) {
    std::uint64_t offset = out.size();
    std::string body = item.method == 8 ? raw_deflate(item.data) : item.data;
    std::uint32_t crc = item.crc.value_or(static_cast<std::uint32_t>(crc32(
        0, reinterpret_cast<const Bytef*>(item.data.data()), static_cast<uInt>(item.data.size()))));
    std::uint64_t size = item.size.value_or(item.data.size());
    std::uint64_t compressed = item.compressed.value_or(body.size());
    auto common = [&](std::string& rec) {
      put16(rec, 20);  // version needed
      put16(rec, item.flags);
      put16(rec, item.method);
      put16(rec, 0);     // time
      put16(rec, 0x21);  // date: 1980-01-01
      put32(rec, crc);
      put32(rec, compressed);
      put32(rec, size);
      put16(rec, item.name.size());
      put16(rec, 0);  // extra
    };
    put32(out, 0x04034b50);
    common(out);
    out += item.name;
    out += body;

    put32(central, 0x02014b50);
    put16(central, 20);  // version made by
    common(central);
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, 0);  // external attributes
    put32(central, offset);
    central += item.name;
  }
  std::uint64_t cd_offset = out.size();
  out += central;
  // More entries than the end record's 16-bit count holds: the count is in a ZIP64 end record,
  // found through its locator, and the end record's says 0xFFFF.
  const bool zip64 = items.size() > 0xFFFF;
  if (zip64) {
    const std::uint64_t end64 = out.size();
    put32(out, 0x06064b50);
    put64(out, 44);  // the size of the rest of this record
    put16(out, 45);  // version made by
    put16(out, 45);  // version needed
    put32(out, 0);   // disk
    put32(out, 0);   // disk of the central directory
    put64(out, items.size());
    put64(out, items.size());
    put64(out, central.size());
    put64(out, cd_offset);
    put32(out, 0x07064b50);
    put32(out, 0);  // disk of the ZIP64 end record
    put64(out, end64);
    put32(out, 1);  // disks
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, zip64 ? 0xFFFF : items.size());
  put16(out, zip64 ? 0xFFFF : items.size());
  put32(out, central.size());
  put32(out, cd_offset);
  put16(out, comment.size());
  out += comment;
  return out;
}

}  // namespace kestrun::files
