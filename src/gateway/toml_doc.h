// An editable TOML document: toml++ reads and validates the text, and additions are inserted as
// text at positions taken from toml++'s source regions, so every existing byte stays as written.
#pragma once

#include "gateway/toml.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/expected.h"

namespace kestrun::gateway {

class Document {
 public:
  // Reads a text with toml++ and notes where each node, section and value line is written, and
  // the line end the text uses; the error is "{name}: {}" with toml++'s message, line and column.
  static Result<Document> parse(std::string_view text, std::string_view name = "gateway.toml");

  const std::string& text() const { return text_; }
  const toml::table& root() const { return *root_; }

  // Byte offsets in text() where a node of this document begins and where it ends (one past).
  std::size_t begin_of(const toml::node& node) const;
  std::size_t end_of(const toml::node& node) const;

  // Plans `key` = a copy of `value` in `into`, a table of this document that lacks the key.
  // Tables in `value` are written with headers or dotted keys as fits the place; scalars as
  // toml++ writes them.
  void add(const toml::table& into, std::string key, const toml::node& value);
  bool edited() const { return !additions_.empty(); }

  // The original text with every planned addition inserted. The result is parsed again and must
  // hold exactly the original values plus the additions; anything else is an error, so a wrong
  // edit never leaves this function.
  Result<std::string> write() const;

 private:
  struct NodeInfo {
    const toml::node* parent = nullptr;
    std::string key;        // the key in a parent table
    std::size_t index = 0;  // the index in a parent array
    std::size_t depth = 0;
    std::size_t begin = 0, end = 0;
    bool in_array = false;  // reached through an array (of tables) on the way from the root
    const toml::table* inline_host = nullptr;  // the nearest "{...}" this node is written in
  };
  struct Addition {
    const toml::table* into;
    std::string key;
    std::unique_ptr<toml::node> value;
  };
  struct Section {
    std::size_t header = 0;  // offset of "[" (unused for the root section)
    const toml::table* table = nullptr;
    bool has_values = false;
    std::size_t last_value_begin = 0, last_value_end = 0;
  };

  Document() = default;
  void index(const toml::node& node, const toml::node* parent, std::string key, std::size_t idx);
  std::size_t offset_of(const toml::source_position& pos) const;
  std::size_t section_of(std::size_t offset) const;
  std::vector<std::string> keys_between(const toml::node* from, const toml::node* to) const;
  std::size_t section_insert_at(std::size_t section, std::string& prefix) const;

  // write()'s phases, in order: place every addition, turn the places into insertions, splice
  // them into the text, prove the result.
  struct Placement;
  struct Insertion {
    std::size_t at;  // the offset in text_ the text goes in front of
    std::string text;
  };
  // Files `add` under where it is written: lines of a section, members of an inline table, or
  // header blocks after the end of the text.
  void place(const Addition& add, Placement& placement) const;
  // A section's new lines, after its last value line and with that line's indentation.
  Insertion section_insertion(std::size_t section, const std::vector<std::string>& lines) const;
  // An inline table's new members, after its last member, or just inside "{" when it has none.
  Insertion inline_insertion(const toml::table& host, const std::vector<std::string>& items) const;
  // text_ with the insertions made (in offset order; equal offsets keep their order) and the
  // placement's header blocks appended, each after a blank line.
  std::string splice(std::vector<Insertion> insertions, const Placement& placement) const;
  // root() with every addition made in memory: what the written text must read as.
  toml::table expected() const;
  // Succeeds when `out` reads as exactly expected(); the error says that nothing is written.
  Result<void> prove(const std::string& out) const;

  std::string text_;
  std::unique_ptr<toml::table> root_;
  std::vector<std::size_t> line_starts_;
  std::string eol_ = "\n";
  std::unordered_map<const toml::node*, NodeInfo> info_;
  std::vector<Section> sections_;  // [0] is the root's, then one per header in text order
  std::vector<Addition> additions_;
};

// Document::parse of a text named "gateway.toml": its errors read "gateway.toml: {}".
Result<Document> parse(std::string_view text);

// The deepest nesting of tables and arrays a TOML text may have: the editor walks documents
// by recursion, and gateway.toml nests three levels.
inline constexpr std::size_t MAX_TOML_DEPTH = 64;

// Reads a TOML text with toml++; the error is "{name}: {}" with toml++'s message, line and
// column, or "{name}: nested deeper than {MAX_TOML_DEPTH} levels".
Result<toml::table> read_toml(std::string_view text, std::string_view name = "gateway.toml");

// Entries of a table in the order their keys first appear in the text (tables built in memory
// keep toml++'s order).
std::vector<std::pair<std::string_view, const toml::node*>> in_file_order(const toml::table& table);

// Whether two nodes hold the same values (types included; inline or not does not matter; NaN
// equals NaN).
bool same_values(const toml::node& a, const toml::node& b);

// A key written for a TOML file: bare when it can be, else a basic string.
std::string toml_key(std::string_view key);

}  // namespace kestrun::gateway
