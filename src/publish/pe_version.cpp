// Reading a PE file's version resource: the headers to the resource section, the resource tree
// to the version block (type 16, its first name, its first language), and the version block's
// nested string tables. Every offset and length is checked against the bytes it points into.
#include "publish/pe_version.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "util/text.h"

namespace kestrun::publish {

namespace {

constexpr std::uint32_t RT_VERSION = 16;
// The resource tree has three levels (type, name, language); more is not a resource section.
constexpr int VERSION_BLOCK_DEPTH = 4;

std::optional<std::uint16_t> u16_at(std::string_view bytes, std::size_t at) {
  if (at > bytes.size() || bytes.size() - at < 2) return std::nullopt;
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                    (static_cast<std::uint8_t>(bytes[at + 1]) << 8));
}

std::optional<std::uint32_t> u32_at(std::string_view bytes, std::size_t at) {
  auto low = u16_at(bytes, at);
  auto high = u16_at(bytes, at + 2);
  if (!low || !high) return std::nullopt;
  return static_cast<std::uint32_t>(*low) | (static_cast<std::uint32_t>(*high) << 16);
}

std::unexpected<std::string> damaged(std::string_view what) {
  return fail(fmt::format("the version resource is damaged: {}", what));
}

struct Section {
  std::uint32_t address = 0;  // its RVA
  std::uint32_t size = 0;     // the bytes of it in the file
  std::uint32_t offset = 0;   // where they are
};

// The file's sections and where its resource tree starts (an RVA; 0 for none).
struct Image {
  std::vector<Section> sections;
  std::uint32_t resources = 0;
  std::uint32_t resources_size = 0;
};

Result<Image> image_of(std::string_view bytes) {
  const auto not_a_program = [](std::string_view why) {
    return fail(fmt::format("not a Windows program ({})", why));
  };
  if (!bytes.starts_with("MZ")) return not_a_program("it does not start with \"MZ\"");
  auto pe = u32_at(bytes, 0x3c);
  if (!pe || *pe > bytes.size() || bytes.substr(*pe, 4) != std::string_view("PE\0\0", 4)) {
    return not_a_program("no PE header");
  }
  const std::size_t coff = *pe + 4;
  auto count = u16_at(bytes, coff + 2);
  auto optional_size = u16_at(bytes, coff + 16);
  const std::size_t optional = coff + 20;
  auto magic = u16_at(bytes, optional);
  if (!count || !optional_size || !magic || (*magic != 0x10b && *magic != 0x20b)) {
    return not_a_program("no optional header");
  }
  const std::size_t directories = optional + (*magic == 0x20b ? 112 : 96);
  auto entries = u32_at(bytes, directories - 4);
  Image image;
  if (entries && *entries > 2 && directories + 24 <= optional + *optional_size) {
    image.resources = u32_at(bytes, directories + 16).value_or(0);
    image.resources_size = u32_at(bytes, directories + 20).value_or(0);
  }
  const std::size_t table = optional + *optional_size;
  for (std::size_t i = 0; i < *count; ++i) {
    const std::size_t at = table + i * 40;
    auto address = u32_at(bytes, at + 12);
    auto raw_size = u32_at(bytes, at + 16);
    auto raw = u32_at(bytes, at + 20);
    if (!address || !raw_size || !raw) return not_a_program("sections cut off");
    // What the file holds of the section; the rest of its memory image is zeros.
    const std::size_t in_file = *raw > bytes.size() ? 0 : bytes.size() - *raw;
    const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(*raw_size, in_file));
    image.sections.push_back({*address, size, *raw});
  }
  return image;
}

// The bytes at an RVA, `size` of them, as the file holds them.
std::optional<std::string_view> at_rva(std::string_view bytes, const Image& image,
                                       std::uint32_t rva, std::uint32_t size) {
  for (const Section& s : image.sections) {
    if (rva < s.address || rva - s.address >= s.size) continue;
    const std::uint32_t into = rva - s.address;
    if (s.size - into < size) return std::nullopt;
    return bytes.substr(s.offset + into, size);
  }
  return std::nullopt;
}

// One entry of a resource directory: its id (a name entry has none) and where it leads.
struct DirEntry {
  std::optional<std::uint32_t> id;
  bool directory = false;
  std::uint32_t offset = 0;  // from the start of the resource section
};

Result<std::vector<DirEntry>> directory_at(std::string_view tree, std::uint32_t at) {
  auto named = u16_at(tree, at + 12);
  auto ids = u16_at(tree, at + 14);
  if (!named || !ids) return damaged("a resource directory lies outside its section");
  std::vector<DirEntry> out;
  const std::size_t n = std::size_t{*named} + *ids;
  for (std::size_t i = 0; i < n; ++i) {
    auto name = u32_at(tree, at + 16 + i * 8);
    auto target = u32_at(tree, at + 20 + i * 8);
    if (!name || !target) return damaged("a resource directory's entries are cut off");
    DirEntry e;
    if ((*name & 0x80000000u) == 0) e.id = *name;
    e.directory = (*target & 0x80000000u) != 0;
    e.offset = *target & 0x7fffffffu;
    out.push_back(e);
  }
  return out;
}

// The version block's bytes: type 16, then the first entry on each level below it.
Result<std::optional<std::string_view>> version_block(std::string_view bytes, const Image& image) {
  if (image.resources == 0) return std::optional<std::string_view>();
  auto tree = at_rva(bytes, image, image.resources, image.resources_size);
  if (!tree) return damaged("the resource section lies outside the file");
  std::uint32_t at = 0;
  for (int level = 0; level < VERSION_BLOCK_DEPTH; ++level) {
    const std::vector<DirEntry> entries = TRY(directory_at(*tree, at));
    const DirEntry* chosen = nullptr;
    for (const DirEntry& e : entries) {
      if (level == 0 ? e.id == RT_VERSION : true) {
        chosen = &e;
        break;
      }
    }
    if (chosen == nullptr) {
      if (level == 0) return std::optional<std::string_view>();
      return damaged("a resource directory without entries");
    }
    if (chosen->directory) {
      at = chosen->offset;
      continue;
    }
    if (level == 0) return damaged("the version resource is no directory");
    auto data_rva = u32_at(*tree, chosen->offset);
    auto data_size = u32_at(*tree, chosen->offset + 4);
    if (!data_rva || !data_size) return damaged("its data entry lies outside its section");
    auto data = at_rva(bytes, image, *data_rva, *data_size);
    if (!data) return damaged("its data lies outside the file");
    return std::optional<std::string_view>(*data);
  }
  return damaged("the resource tree is deeper than three levels");
}

// One block of the version data: its key, its value's bytes, its children's bytes.
struct Block {
  std::u16string key;
  std::string_view value;
  std::string_view children;
  bool text = false;
};

std::size_t aligned(std::size_t at) { return (at + 3) & ~std::size_t{3}; }

// The block at the start of `bytes` (a block is 4-aligned within the version data, and `bytes`
// begins at such a place); its length is what it says.
Result<Block> block_at(std::string_view bytes) {
  auto length = u16_at(bytes, 0);
  auto value_length = u16_at(bytes, 2);
  auto type = u16_at(bytes, 4);
  if (!length || !value_length || !type || *length < 6 || *length > bytes.size()) {
    return damaged("a block is longer than what holds it");
  }
  const std::string_view own = bytes.substr(0, *length);
  Block b;
  std::size_t at = 6;
  while (true) {
    auto c = u16_at(own, at);
    if (!c) return damaged("a block's key has no end");
    at += 2;
    if (*c == 0) break;
    b.key.push_back(static_cast<char16_t>(*c));
  }
  at = aligned(at);
  b.text = *type == 1;
  // A text value's length counts its characters; a binary one's its bytes.
  const std::size_t value_bytes = b.text ? std::size_t{*value_length} * 2 : *value_length;
  if (at > own.size()) return damaged("a block's value is longer than the block");
  if (own.size() - at < value_bytes && !b.text) {
    return damaged("a block's value is longer than the block");
  }
  // Some writers count a text value in bytes, not characters: what the block holds of it is the
  // value.
  b.value = own.substr(at, std::min(value_bytes, own.size() - at));
  at = aligned(at + b.value.size());
  b.children = at < own.size() ? own.substr(at) : std::string_view();
  return b;
}

// Each child block of a block's children's bytes.
Result<std::vector<Block>> children_of(std::string_view children) {
  std::vector<Block> out;
  std::size_t at = 0;
  while (at + 6 <= children.size()) {
    Block b = TRY(block_at(children.substr(at)));
    const std::size_t length = *u16_at(children, at);
    out.push_back(std::move(b));
    at = aligned(at + length);
  }
  return out;
}

std::string text_of(std::string_view value) {
  std::u16string text;
  for (std::size_t at = 0; at + 1 < value.size(); at += 2) {
    const auto c = static_cast<char16_t>(*u16_at(value, at));
    if (c == 0) break;
    text.push_back(c);
  }
  return utf16_to_utf8(text);
}

}  // namespace

Result<std::optional<std::string>> pe_product_version(std::string_view bytes) {
  const Image image = TRY(image_of(bytes));
  auto block = TRY(version_block(bytes, image));
  if (!block) return std::optional<std::string>();
  const Block root = TRY(block_at(*block));
  if (root.key != u"VS_VERSION_INFO") return damaged("its block is not VS_VERSION_INFO");
  for (const Block& info : TRY(children_of(root.children))) {
    if (info.key != u"StringFileInfo") continue;
    for (const Block& table : TRY(children_of(info.children))) {
      for (const Block& entry : TRY(children_of(table.children))) {
        if (entry.key == u"ProductVersion") return std::optional<std::string>(text_of(entry.value));
      }
    }
  }
  return std::optional<std::string>();
}

}  // namespace kestrun::publish
