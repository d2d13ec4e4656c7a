// The PE layout of make_pe: DOS header, PE signature, COFF and PE32+ optional headers, one
// section table entry, then the resource section at 0x200 (RVA 0x1000).
#include "testing/pe_maker.h"

#include <cstdint>
#include <string_view>

namespace kestrun::testing {

namespace {

// Builds a small PE32+ image in a string, writing little-endian fields at fixed offsets into
// zero-filled buffers. The version resource is made from the inside out: block() wraps a key, a
// value and finished children, version_data() nests those blocks, and make() puts resource
// directories before them and the file headers before those. The put functions overwrite bytes and
// never grow the string, so the buffer must already reach past the field.
void put16(std::string& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<char>(v & 0xff);
  out[at + 1] = static_cast<char>((v >> 8) & 0xff);
}

void put32(std::string& out, std::size_t at, std::uint32_t v) {
  put16(out, at, v & 0xffff);
  put16(out, at + 2, v >> 16);
}

void pad4(std::string& out) {
  while (out.size() % 4 != 0) out.push_back('\0');
}

// Each character becomes its byte and a zero byte, which is right for ASCII only; "kestrun" gives
// 16 bytes with its terminator.
std::string utf16z(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  out.append(2, '\0');
  return out;
}

// One version block: length, value length, type, key, value, children (each 4-aligned).
std::string block(std::string_view key, const std::string& value, std::uint16_t value_length,
                  bool text, const std::string& children) {
  std::string out(6, '\0');
  out += utf16z(key);
  pad4(out);
  out += value;
  pad4(out);
  out += children;
  // The length is known only now, so the 6 header bytes were reserved first. For "ProductName"
  // with "kestrun": 6 + 24 is padded to 32, and 16 bytes of value make 48.
  put16(out, 0, static_cast<std::uint32_t>(out.size()));
  put16(out, 2, value_length);
  put16(out, 4, text ? 1 : 0);
  return out;
}

std::string version_data(const std::string& product_version, bool counting_bytes) {
  const std::string value = utf16z(product_version);
  // Characters with the terminator: "1.4.0" counts 6 here, while its value takes 12 bytes.
  const auto chars = static_cast<std::uint16_t>(product_version.size() + 1);
  std::string product =
      block("ProductVersion", value,
            counting_bytes ? static_cast<std::uint16_t>(value.size()) : chars, true, "");
  pad4(product);
  std::string name = block("ProductName", utf16z("kestrun"), 8, true, "");
  pad4(name);
  std::string table = block("040904b0", "", 0, true, name + product);
  pad4(table);
  std::string strings = block("StringFileInfo", "", 0, true, table);
  pad4(strings);
  std::string fixed(52, '\0');
  // Only the signature of the fixed part is set; its binary version fields stay zero, so the
  // version is found in the strings alone.
  put32(fixed, 0, 0xfeef04bd);
  return block("VS_VERSION_INFO", fixed, 52, false, strings);
}

std::string make(const std::optional<std::string>& product_version, bool counting_bytes) {
  std::string resources;
  if (product_version) {
    // Three directory levels (type 16, name 1, language 0x409), a data entry, the block.
    resources.assign(88, '\0');
    put16(resources, 14, 1);
    put32(resources, 16, 16);
    // The high bit marks an offset to another directory. Each level takes 24 bytes (a 16-byte
    // header and one 8-byte entry), hence 24, 48, and then the data entry at 72, given without the
    // bit.
    put32(resources, 20, 0x80000000u | 24);
    put16(resources, 24 + 14, 1);
    put32(resources, 24 + 16, 1);
    put32(resources, 24 + 20, 0x80000000u | 48);
    put16(resources, 48 + 14, 1);
    put32(resources, 48 + 16, 0x409);
    put32(resources, 48 + 20, 72);
    const std::string data = version_data(*product_version, counting_bytes);
    // The data entry holds an RVA, not an offset within the section: 0x1000 + 88 = 0x1058, which
    // lies at 0x258 in the file.
    put32(resources, 72, 0x1000 + 88);
    put32(resources, 76, static_cast<std::uint32_t>(data.size()));
    resources += data;
  }
  pad4(resources);
  std::string out(0x200, '\0');
  out[0] = 'M';
  out[1] = 'Z';
  put32(out, 0x3c, 0x40);
  // The explicit length keeps the two zero bytes, which a plain literal would lose.
  out.replace(0x40, 4, std::string_view("PE\0\0", 4));
  const std::size_t coff = 0x44;
  put16(out, coff, 0x8664);    // x86-64
  put16(out, coff + 2, 1);     // one section
  put16(out, coff + 16, 240);  // PE32+ optional header with 16 directories
  put16(out, coff + 18, 0x22);
  const std::size_t optional = coff + 20;
  put16(out, optional, 0x20b);
  put32(out, optional + 108, 16);
  // Without a version the resource directory entry stays zero and the section is empty.
  if (product_version) {
    put32(out, optional + 112 + 16, 0x1000);
    put32(out, optional + 112 + 20, static_cast<std::uint32_t>(resources.size()));
  }
  const std::size_t section = optional + 240;
  out.replace(section, 5, ".rsrc");
  put32(out, section + 8, static_cast<std::uint32_t>(resources.size()));
  put32(out, section + 12, 0x1000);
  put32(out, section + 16, static_cast<std::uint32_t>(resources.size()));
  put32(out, section + 20, 0x200);
  return out + resources;
}

}  // namespace

std::string make_pe(const std::optional<std::string>& product_version) {
  return make(product_version, false);
}

std::string make_pe_counting_bytes(const std::string& product_version) {
  return make(product_version, true);
}

}  // namespace kestrun::testing
