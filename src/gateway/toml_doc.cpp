// The TOML document editor: where additions go, how they are written, and the proof that the
// edited text says what was meant.
#include "gateway/toml_doc.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <sstream>
#include <tuple>

#include <fmt/format.h>

namespace kestrun::gateway {

namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";

std::string parse_error_text(std::string_view name, const toml::parse_error& err) {
  const auto& at = err.source().begin;
  if (at.line == 0) return fmt::format("{}: {}", name, err.description());
  return fmt::format("{}: {} (line {}, column {})", name, err.description(), at.line, at.column);
}

bool is_header_table(const toml::node& node) {
  const toml::table* t = node.as_table();
  return t != nullptr && !t->is_inline();
}

std::unique_ptr<toml::node> copy_node(const toml::node& node) {
  return node.visit([](const auto& n) -> std::unique_ptr<toml::node> {
    return std::make_unique<std::remove_cvref_t<decltype(n)>>(n);
  });
}

void insert_copy(toml::table& into, const std::string& key, const toml::node& value) {
  value.visit([&](const auto& n) { into.insert(key, n); });
}

std::string basic_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string dotted(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) {
    if (!out.empty()) out += '.';
    out += toml_key(k);
  }
  return out;
}

std::vector<std::string> plus(std::vector<std::string> keys, const std::string& key) {
  keys.push_back(key);
  return keys;
}

// A value on one line: scalars as toml++ writes them (no multi-line or literal strings, so the
// text carries no line end of its own), tables and arrays inline.
std::string inline_value(const toml::node& node) {
  if (const toml::table* t = node.as_table()) {
    if (t->empty()) return "{}";
    std::string out = "{ ";
    bool first = true;
    for (const auto& [k, v] : in_file_order(*t)) {
      if (!first) out += ", ";
      first = false;
      out += toml_key(k) + " = " + inline_value(*v);
    }
    return out + " }";
  }
  if (const toml::array* a = node.as_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i > 0) out += ", ";
      out += inline_value(*a->get(i));
    }
    return out + "]";
  }
  if (const auto* s = node.as_string()) return basic_string(s->get());
  std::ostringstream os;
  os << toml::toml_formatter(node, toml::format_flags::allow_unicode_strings |
                                       toml::format_flags::allow_binary_integers |
                                       toml::format_flags::allow_octal_integers |
                                       toml::format_flags::allow_hexadecimal_integers);
  return os.str();
}

// "key = value" lines for a table written with dotted keys below `prefix`.
void dotted_leaves(const std::vector<std::string>& prefix, const toml::table& table,
                   std::vector<std::string>& lines) {
  if (table.empty()) {
    lines.push_back(dotted(prefix) + " = {}");
    return;
  }
  for (const auto& [k, v] : in_file_order(table)) {
    auto path = plus(prefix, std::string(k));
    if (is_header_table(*v)) {
      dotted_leaves(path, *v->as_table(), lines);
    } else {
      lines.push_back(dotted(path) + " = " + inline_value(*v));
    }
  }
}

struct Block {
  std::string header;
  std::vector<std::string> lines;
};

// Header blocks for a table at `path`, written the way a person writes a new table: its values
// under its own header, sub-tables under theirs; a table holding only sub-tables gets no header.
void header_blocks(const std::vector<std::string>& path, const toml::table& table,
                   std::vector<Block>& out) {
  Block own{"[" + dotted(path) + "]", {}};
  std::vector<std::pair<std::string, const toml::table*>> subs;
  for (const auto& [k, v] : in_file_order(table)) {
    if (is_header_table(*v)) {
      subs.emplace_back(std::string(k), v->as_table());
    } else {
      own.lines.push_back(toml_key(k) + " = " + inline_value(*v));
    }
  }
  if (!own.lines.empty() || subs.empty()) out.push_back(std::move(own));
  for (const auto& [k, sub] : subs) header_blocks(plus(path, k), *sub, out);
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// How deep tables and arrays nest under `root` (the root alone: 0), found without recursion so
// that any depth can be measured.
std::size_t depth_of(const toml::table& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const toml::node*, std::size_t>> pending{{&root, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, depth);
    if (const toml::table* t = node->as_table()) {
      for (const auto& [k, v] : *t) pending.emplace_back(&v, depth + 1);
    } else if (const toml::array* a = node->as_array()) {
      for (const toml::node& v : *a) pending.emplace_back(&v, depth + 1);
    }
  }
  return deepest;
}

// The end of the string that opens at `at` (a quote), counting the line ends inside it into
// `line`. A one-line string ends at its line's end at the latest, and any string at the text's
// end: the parser names the fault, and a statement on a later line is still counted.
std::size_t string_end(std::string_view text, std::size_t at, std::size_t& line) {
  const char quote = text[at];
  const std::string triple(3, quote);
  const bool multi = text.substr(at, 3) == triple;
  for (std::size_t i = at + (multi ? 3 : 1); i < text.size(); ++i) {
    if (text[i] == '\n') {
      if (!multi) return i;
      ++line;
    } else if (quote == '"' && text[i] == '\\') {
      // The escaped character, a quote or a line end, does not end the string.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++line;
      ++i;
    } else if (!multi && text[i] == quote) {
      return i + 1;
    } else if (multi && text.substr(i, 3) == triple) {
      // A multi-line string may end in up to two quotes of its own before the closing three.
      std::size_t end = i + 3;
      while (end < text.size() && text[end] == quote && end - i < 5) ++end;
      return end;
    }
  }
  return text.size();
}

// The line of the first statement that could nest deeper than `limit` levels, read from the
// bytes alone before toml++ builds (and later frees, by recursion) its tables: a header's parts,
// a key's dotted parts and the arrays and inline tables a value opens count, siblings (after a
// comma) going back to their container's level. An upper bound for what the parser builds, so
// that no text that passes holds a table nested more than twice the limit deep.
std::optional<std::size_t> too_deep_line(std::string_view text, std::size_t limit) {
  struct Open {
    char kind;          // '[' an array, '{' an inline table
    std::size_t level;  // the count inside it, before its first element
  };
  std::vector<Open> open;  // never longer than `limit`: each one counts a level
  std::size_t count = 0;
  std::size_t line = 1;
  bool key = true;  // dots here separate a key's parts, not a number's digits
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      if (open.empty()) {  // a statement ends with its line unless a value goes on
        count = 0;
        key = true;
      }
    } else if (c == '#') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
    } else if (c == '"' || c == '\'') {
      i = string_end(text, i, line) - 1;
    } else if (c == '.') {
      if (key) ++count;
    } else if (c == '=') {
      key = false;
    } else if (c == '[' && key && open.empty()) {
      ++count;  // a header: its parts are this and its dots ("[[" counts one more)
    } else if (c == '[' || c == '{') {
      ++count;
      open.push_back({c, count});
      key = c == '{';
    } else if ((c == ']' || c == '}') && !open.empty() &&
               open.back().kind == (c == ']' ? '[' : '{')) {
      count = open.back().level - 1;
      open.pop_back();
      key = false;
    } else if (c == ',' && !open.empty()) {
      count = open.back().level;
      key = open.back().kind == '{';
    }
    if (count > limit) return line;
  }
  return std::nullopt;
}

}  // namespace

std::string toml_key(std::string_view key) {
  bool bare = !key.empty();
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) bare = false;
  }
  return bare ? std::string(key) : basic_string(key);
}

std::vector<std::pair<std::string_view, const toml::node*>> in_file_order(
    const toml::table& table) {
  std::vector<
      std::tuple<toml::source_index, toml::source_index, std::string_view, const toml::node*>>
      items;
  for (const auto& [k, v] : table) {
    items.emplace_back(k.source().begin.line, k.source().begin.column, k.str(), &v);
  }
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });
  std::vector<std::pair<std::string_view, const toml::node*>> out;
  for (const auto& [l, c, k, v] : items) out.emplace_back(k, v);
  return out;
}

bool same_values(const toml::node& a, const toml::node& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case toml::node_type::table: {
      const auto& ta = *a.as_table();
      const auto& tb = *b.as_table();
      if (ta.size() != tb.size()) return false;
      for (const auto& [k, v] : ta) {
        const toml::node* other = tb.get(k.str());
        if (other == nullptr || !same_values(v, *other)) return false;
      }
      return true;
    }
    case toml::node_type::array: {
      const auto& aa = *a.as_array();
      const auto& ab = *b.as_array();
      if (aa.size() != ab.size()) return false;
      for (std::size_t i = 0; i < aa.size(); ++i) {
        if (!same_values(*aa.get(i), *ab.get(i))) return false;
      }
      return true;
    }
    case toml::node_type::floating_point: {
      double x = a.as_floating_point()->get(), y = b.as_floating_point()->get();
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case toml::node_type::string:
      return a.as_string()->get() == b.as_string()->get();
    case toml::node_type::integer:
      return a.as_integer()->get() == b.as_integer()->get();
    case toml::node_type::boolean:
      return a.as_boolean()->get() == b.as_boolean()->get();
    case toml::node_type::date:
      return a.as_date()->get() == b.as_date()->get();
    case toml::node_type::time:
      return a.as_time()->get() == b.as_time()->get();
    case toml::node_type::date_time:
      return a.as_date_time()->get() == b.as_date_time()->get();
    default:
      return false;
  }
}

Result<Document> parse(std::string_view text) { return Document::parse(text); }

Result<toml::table> read_toml(std::string_view text, std::string_view name) {
  if (auto line = too_deep_line(text, MAX_TOML_DEPTH)) {
    return fail(
        fmt::format("{}: nested deeper than {} levels (line {})", name, MAX_TOML_DEPTH, *line));
  }
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) return fail(parse_error_text(name, parsed.error()));
  if (depth_of(parsed.table()) > MAX_TOML_DEPTH) {
    return fail(fmt::format("{}: nested deeper than {} levels", name, MAX_TOML_DEPTH));
  }
  return std::move(parsed).table();
}

Result<Document> Document::parse(std::string_view text, std::string_view name) {
  Document doc;
  doc.root_ = std::make_unique<toml::table>(TRY(read_toml(text, name)));
  doc.text_ = std::string(text);

  std::size_t start = text.starts_with(BOM) ? BOM.size() : 0;
  doc.line_starts_.push_back(start);
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] == '\n') doc.line_starts_.push_back(i + 1);
  }
  if (std::size_t nl = text.find('\n');
      nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r') {
    doc.eol_ = "\r\n";
  }

  doc.index(*doc.root_, nullptr, {}, 0);

  // Sections: the root's, then one per header line, each with the table its header names.
  std::map<std::size_t, const toml::table*> headers;
  for (const auto& [node, info] : doc.info_) {
    if (node == doc.root_.get() || info.inline_host != nullptr || !is_header_table(*node)) continue;
    if (info.begin >= doc.text_.size() || doc.text_[info.begin] != '[') continue;
    auto [it, fresh] = headers.emplace(info.begin, node->as_table());
    if (!fresh && doc.info_.at(it->second).depth < info.depth) it->second = node->as_table();
  }
  doc.sections_.push_back(Section{0, doc.root_.get()});
  for (const auto& [at, table] : headers) doc.sections_.push_back(Section{at, table});

  // Key/value lines: every value written after "key =" in a section (not inside "{...}").
  for (const auto& [node, info] : doc.info_) {
    if (info.parent == nullptr || !info.parent->is_table() || info.inline_host != nullptr) continue;
    if (is_header_table(*node)) continue;
    if (const toml::array* a = node->as_array();
        a != nullptr && !a->empty() && is_header_table(*a->get(0))) {
      continue;  // an array of tables, made by [[headers]]
    }
    Section& s = doc.sections_[doc.section_of(info.begin)];
    if (!s.has_values || info.end > s.last_value_end) {
      s.last_value_end = info.end;
      s.last_value_begin = info.begin;
    }
    s.has_values = true;
  }
  return doc;
}

void Document::index(const toml::node& node, const toml::node* parent, std::string key,
                     std::size_t idx) {
  NodeInfo info;
  info.parent = parent;
  info.key = std::move(key);
  info.index = idx;
  info.begin = offset_of(node.source().begin);
  info.end = offset_of(node.source().end);
  if (parent != nullptr) {
    const NodeInfo& up = info_.at(parent);
    info.depth = up.depth + 1;
    info.in_array = up.in_array || parent->is_array();
    info.inline_host = up.inline_host;
  }
  if (const toml::table* t = node.as_table();
      t != nullptr && t->is_inline() && info.begin < text_.size() && text_[info.begin] == '{') {
    info.inline_host = t;
  }
  info_.emplace(&node, std::move(info));
  if (const toml::table* t = node.as_table()) {
    for (const auto& [k, v] : *t) index(v, &node, std::string(k.str()), 0);
  } else if (const toml::array* a = node.as_array()) {
    for (std::size_t i = 0; i < a->size(); ++i) index(*a->get(i), &node, {}, i);
  }
}

std::size_t Document::offset_of(const toml::source_position& pos) const {
  if (pos.line == 0) return 0;
  std::size_t line = std::min<std::size_t>(pos.line, line_starts_.size());
  std::size_t at = line_starts_[line - 1];
  for (std::size_t col = 1; col < pos.column && at < text_.size(); ++col) {
    ++at;
    while (at < text_.size() && (static_cast<unsigned char>(text_[at]) & 0xC0) == 0x80) ++at;
  }
  return at;
}

std::size_t Document::begin_of(const toml::node& node) const { return info_.at(&node).begin; }
std::size_t Document::end_of(const toml::node& node) const { return info_.at(&node).end; }

std::size_t Document::section_of(std::size_t offset) const {
  std::size_t found = 0;
  for (std::size_t i = 1; i < sections_.size() && sections_[i].header <= offset; ++i) found = i;
  return found;
}

// The keys on the way from `from` down to `to` (array indices are skipped: a header through an
// array of tables names its last element).
std::vector<std::string> Document::keys_between(const toml::node* from,
                                                const toml::node* to) const {
  std::vector<std::string> keys;
  for (const toml::node* n = to; n != nullptr && n != from;) {
    const NodeInfo& info = info_.at(n);
    if (info.parent != nullptr && info.parent->is_table()) keys.push_back(info.key);
    n = info.parent;
  }
  std::reverse(keys.begin(), keys.end());
  return keys;
}

// Where new lines of a section go: after the line of its last value, else after its header line,
// else (the root without values) at the start of the text. `prefix` gets a line end when that
// place is the end of a text without a final newline.
std::size_t Document::section_insert_at(std::size_t section, std::string& prefix) const {
  const Section& s = sections_[section];
  prefix.clear();
  std::size_t anchor;
  if (s.has_values) {
    anchor = s.last_value_end;
  } else if (section == 0) {
    return line_starts_[0];
  } else {
    anchor = info_.at(s.table).end;
  }
  std::size_t nl = text_.find('\n', anchor);
  if (nl == std::string::npos) {
    prefix = eol_;
    return text_.size();
  }
  return nl + 1;
}

void Document::add(const toml::table& into, std::string key, const toml::node& value) {
  if (!info_.contains(&into) || into.contains(key)) invariant_broken("toml addition is new");
  additions_.push_back(Addition{&into, std::move(key), copy_node(value)});
}

struct Document::Placement {
  std::map<std::size_t, std::vector<std::string>> section_lines;
  std::vector<const toml::table*> hosts;  // inline tables in order of first use
  std::map<const toml::table*, std::vector<std::string>> host_items;
  std::vector<Block> blocks;
};

void Document::place(const Addition& add, Placement& placement) const {
  const toml::table* into = add.into;
  const NodeInfo& info = info_.at(into);
  const bool is_table = is_header_table(*add.value);
  auto& section_lines = placement.section_lines;
  auto& blocks = placement.blocks;
  if (info.inline_host != nullptr) {
    auto rel = plus(keys_between(info.inline_host, into), add.key);
    auto& items = placement.host_items[info.inline_host];
    if (items.empty()) placement.hosts.push_back(info.inline_host);
    items.push_back(dotted(rel) + " = " + inline_value(*add.value));
    return;
  }
  const auto path = plus(keys_between(root_.get(), into), add.key);
  if (into == root_.get()) {
    if (is_table) {
      header_blocks(path, *add.value->as_table(), blocks);
    } else {
      section_lines[0].push_back(toml_key(add.key) + " = " + inline_value(*add.value));
    }
    return;
  }
  const bool from_header = info.begin < text_.size() && text_[info.begin] == '[';
  std::size_t section = section_of(info.begin);
  if (from_header && sections_[section].table == into) {
    // A table with its own header: values go into its section; a new sub-table gets a header
    // of its own at the end, unless the way there passes an array of tables.
    if (!is_table) {
      section_lines[section].push_back(toml_key(add.key) + " = " + inline_value(*add.value));
    } else if (!info.in_array) {
      header_blocks(path, *add.value->as_table(), blocks);
    } else {
      dotted_leaves({add.key}, *add.value->as_table(), section_lines[section]);
    }
  } else if (from_header) {
    // A table that only exists because of a sub-table's header: it gets its own header now.
    std::vector<std::string> parent_path(path.begin(), path.end() - 1);
    if (is_table) {
      header_blocks(path, *add.value->as_table(), blocks);
    } else {
      std::string header = "[" + dotted(parent_path) + "]";
      auto it = std::find_if(blocks.begin(), blocks.end(),
                             [&](const Block& b) { return b.header == header; });
      if (it == blocks.end()) it = blocks.insert(blocks.end(), Block{header, {}});
      it->lines.push_back(toml_key(add.key) + " = " + inline_value(*add.value));
    }
  } else {
    // A table made by dotted keys: more dotted keys in the section that made it.
    auto rel = plus(keys_between(sections_[section].table, into), add.key);
    if (is_table) {
      dotted_leaves(rel, *add.value->as_table(), section_lines[section]);
    } else {
      section_lines[section].push_back(dotted(rel) + " = " + inline_value(*add.value));
    }
  }
}

Document::Insertion Document::section_insertion(std::size_t section,
                                                const std::vector<std::string>& lines) const {
  std::string prefix;
  std::size_t at = section_insert_at(section, prefix);
  std::string indent;
  if (sections_[section].has_values) {
    std::size_t begin = sections_[section].last_value_begin;
    std::size_t line = text_.rfind('\n', begin);
    line = line == std::string::npos ? line_starts_[0] : line + 1;
    while (line < begin && (text_[line] == ' ' || text_[line] == '\t')) indent += text_[line++];
  }
  std::string text = prefix;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (prefix.empty()) {
      text += indent + lines[i] + eol_;
    } else {
      text += (i > 0 ? eol_ : "") + indent + lines[i];
    }
  }
  return {at, std::move(text)};
}

Document::Insertion Document::inline_insertion(const toml::table& host,
                                               const std::vector<std::string>& items) const {
  // The end of whatever is written last inside the table, at any depth.
  std::size_t at = 0;
  bool empty = true;
  auto visit = [&](auto&& self, const toml::node& n) -> void {
    auto walk = [&](const toml::node& child) {
      const NodeInfo& ci = info_.at(&child);
      if (empty || ci.end > at) at = ci.end;
      empty = false;
      self(self, child);
    };
    if (const toml::table* t = n.as_table()) {
      for (const auto& [k, v] : *t) walk(v);
    } else if (const toml::array* a = n.as_array()) {
      for (std::size_t i = 0; i < a->size(); ++i) walk(*a->get(i));
    }
  };
  visit(visit, host);
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    text += (i == 0 && empty ? " " : ", ") + items[i];
  }
  if (empty) {
    at = info_.at(&host).begin + 1;
    if (at < text_.size() && text_[at] == '}') text += ' ';
  }
  return {at, std::move(text)};
}

std::string Document::splice(std::vector<Insertion> insertions, const Placement& placement) const {
  std::stable_sort(insertions.begin(), insertions.end(),
                   [](const Insertion& a, const Insertion& b) { return a.at < b.at; });
  std::string out;
  std::size_t from = 0;
  for (const auto& ins : insertions) {
    out.append(text_, from, ins.at - from);
    out += ins.text;
    from = ins.at;
  }
  out.append(text_, from, std::string::npos);

  if (!placement.blocks.empty()) {
    if (!out.empty() && !out.ends_with('\n')) out += eol_;
    bool blank = out.empty() || out == eol_ || ends_with(out, "\n\n") || ends_with(out, "\n\r\n");
    for (const Block& b : placement.blocks) {
      if (!blank) out += eol_;
      blank = false;
      out += b.header + eol_;
      for (const auto& line : b.lines) out += line + eol_;
    }
  }
  return out;
}

toml::table Document::expected() const {
  toml::table out = *root_;
  for (const Addition& add : additions_) {
    // The same table in the copy: the way down from the root, by key or by index.
    std::vector<const toml::node*> chain;
    for (const toml::node* n = add.into; n != root_.get(); n = info_.at(n).parent) {
      chain.push_back(n);
    }
    toml::node* at = &out;
    for (auto it = chain.rbegin(); it != chain.rend() && at != nullptr; ++it) {
      const NodeInfo& info = info_.at(*it);
      at =
          info.parent->is_table() ? at->as_table()->get(info.key) : at->as_array()->get(info.index);
    }
    if (at == nullptr || !at->is_table()) invariant_broken("toml addition has its table");
    insert_copy(*at->as_table(), add.key, *add.value);
  }
  return out;
}

Result<void> Document::prove(const std::string& out) const {
  auto again = read_toml(out);
  if (!again) {
    return fail(
        fmt::format("{}; the edited text would not be valid, nothing written", again.error()));
  }
  if (!same_values(expected(), *again)) {
    return fail(
        "gateway.toml: the edited text would not hold exactly the old values and the "
        "additions; nothing written");
  }
  return {};
}

Result<std::string> Document::write() const {
  if (additions_.empty()) return text_;
  Placement placement;
  for (const Addition& add : additions_) place(add, placement);
  std::vector<Insertion> insertions;
  for (const auto& [section, lines] : placement.section_lines) {
    insertions.push_back(section_insertion(section, lines));
  }
  for (const toml::table* host : placement.hosts) {
    insertions.push_back(inline_insertion(*host, placement.host_items.at(host)));
  }
  std::string out = splice(std::move(insertions), placement);
  TRY(prove(out));
  return out;
}

}  // namespace kestrun::gateway
