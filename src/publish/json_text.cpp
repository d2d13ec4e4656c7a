// Rewriting a JSON text after an edit: a scanner that records where each value lies, and a
// writer that copies unchanged spans and writes only what changed.
#include "publish/json_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace kestrun::publish {

using Json = nlohmann::ordered_json;

namespace {

// Where one value lies in the text, and for objects and arrays where their parts lie.
struct Node {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the value's last character
  char kind = 'v';      // '{', '[' or 'v' for anything else
  struct Member {
    std::string key;
    std::size_t key_begin = 0;
    Node* value = nullptr;
  };
  std::vector<Member> members;
  std::vector<Node*> elements;
};

// A scanner over a text that nlohmann's parser already took; anything it does not expect
// makes it give up, and the caller writes the document afresh.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}
  // The nodes live as long as the scanner.
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // The document's value, or nothing when the text is not laid out as expected.
  Node* document() {
    skip_blank();
    return value(0);
  }

 private:
  static constexpr int MAX_DEPTH = 200;

  void skip_blank() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool string_end() {
    ++pos_;  // the opening quote
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\\') {
        pos_ += 2;
      } else if (c == '"') {
        ++pos_;
        return true;
      } else {
        ++pos_;
      }
    }
    return false;
  }

  Node* value(int depth) {
    if (depth > MAX_DEPTH || pos_ >= text_.size()) return nullptr;
    nodes_.push_back(std::make_unique<Node>());
    Node* node = nodes_.back().get();
    node->begin = pos_;
    const char c = text_[pos_];
    if (c == '{') {
      node->kind = '{';
      ++pos_;
      skip_blank();
      if (pos_ < text_.size() && text_[pos_] == '}') {
        node->end = ++pos_;
        return node;
      }
      while (true) {
        skip_blank();
        if (pos_ >= text_.size() || text_[pos_] != '"') return nullptr;
        const std::size_t key_begin = pos_;
        if (!string_end()) return nullptr;
        std::string key;
        try {
          key = Json::parse(text_.substr(key_begin, pos_ - key_begin)).get<std::string>();
        } catch (const Json::exception&) {
          return nullptr;
        }
        skip_blank();
        if (pos_ >= text_.size() || text_[pos_] != ':') return nullptr;
        ++pos_;
        skip_blank();
        Node* member = value(depth + 1);
        if (!member) return nullptr;
        node->members.push_back({std::move(key), key_begin, member});
        skip_blank();
        if (pos_ >= text_.size()) return nullptr;
        if (text_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (text_[pos_] != '}') return nullptr;
        node->end = ++pos_;
        return node;
      }
    }
    if (c == '[') {
      node->kind = '[';
      ++pos_;
      skip_blank();
      if (pos_ < text_.size() && text_[pos_] == ']') {
        node->end = ++pos_;
        return node;
      }
      while (true) {
        skip_blank();
        Node* element = value(depth + 1);
        if (!element) return nullptr;
        node->elements.push_back(element);
        skip_blank();
        if (pos_ >= text_.size()) return nullptr;
        if (text_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (text_[pos_] != ']') return nullptr;
        node->end = ++pos_;
        return node;
      }
    }
    if (c == '"') {
      if (!string_end()) return nullptr;
      node->end = pos_;
      return node;
    }
    while (pos_ < text_.size() &&
           std::string_view(",}] \t\r\n").find(text_[pos_]) == std::string_view::npos) {
      ++pos_;
    }
    if (pos_ == node->begin) return nullptr;
    node->end = pos_;
    return node;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<std::unique_ptr<Node>> nodes_;
};

bool has_newline(std::string_view text) { return text.find('\n') != std::string_view::npos; }

// The white space that starts the line holding `pos`.
std::string line_indent(std::string_view text, std::size_t pos) {
  const std::size_t start = text.rfind('\n', pos == 0 ? 0 : pos - 1);
  std::size_t i = start == std::string_view::npos ? 0 : start + 1;
  const std::size_t from = i;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  return std::string(text.substr(from, i - from));
}

// What follows the last line break of a separator: the indentation of the next entry.
std::optional<std::string> indent_after(std::string_view separator) {
  const std::size_t nl = separator.rfind('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  return std::string(separator.substr(nl + 1));
}

// A value on one line: `{"a": 1, "b": [2, 3]}`, the way publishers write short entries.
std::string one_line(const Json& v) {
  if (v.is_object() && !v.empty()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, item] : v.items()) {
      if (!first) out += ", ";
      first = false;
      out += Json(key).dump() + ": " + one_line(item);
    }
    return out + "}";
  }
  if (v.is_array() && !v.empty()) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i != 0) out += ", ";
      out += one_line(v[i]);
    }
    return out + "]";
  }
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A value over several lines, its inner lines indented from `base` by `unit`; a list of
// objects or lists holds one entry a line, the way the publisher's guide writes `previous`.
std::string indented(const Json& v, const std::string& base, const std::string& unit) {
  const std::string inner = base + unit;
  if (v.is_object() && !v.empty()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, item] : v.items()) {
      out += first ? "\n" : ",\n";
      first = false;
      out += inner + Json(key).dump() + ": " + indented(item, inner, unit);
    }
    return out + "\n" + base + "}";
  }
  if (v.is_array() && !v.empty()) {
    const bool entries = std::ranges::all_of(v, [](const Json& e) { return e.is_structured(); });
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      out += i == 0 ? "\n" : ",\n";
      out += inner + (entries ? one_line(v[i]) : indented(v[i], inner, unit));
    }
    return out + "\n" + base + "]";
  }
  return one_line(v);
}

// An entry's text reads as one line when its first line holds more than its opening bracket
// (`{"version": "2.2.0", "url": ...` wrapped by hand counts as one).
bool one_line_style(std::string_view entry) {
  const std::size_t nl = entry.find('\n');
  if (nl == std::string_view::npos) return true;
  std::string_view first = entry.substr(0, nl);
  while (!first.empty() && (first.back() == ' ' || first.back() == '\t' || first.back() == '\r')) {
    first.remove_suffix(1);
  }
  return first.size() > 1;
}

class Writer {
 public:
  Writer(std::string_view text, std::string unit) : text_(text), unit_(std::move(unit)) {}

  // `updated` in place of `old`, whose parent object or list is laid out over several lines
  // when `parent_lines`.
  std::string render(const Json& updated, const Node& old, bool parent_lines) {
    const std::string_view span = text_.substr(old.begin, old.end - old.begin);
    Json before;
    try {
      before = Json::parse(span);
    } catch (const Json::exception&) {
      return indented(updated, line_indent(text_, old.begin), unit_);
    }
    if (before == updated) return std::string(span);
    if (old.kind == '{' && updated.is_object() && !old.members.empty()) {
      if (auto out = object(updated, old)) return *out;
    }
    if (old.kind == '[' && updated.is_array() && !old.elements.empty()) return array(updated, old);
    // A one-line object stays one line; a list made in an empty one is laid out like
    // `previous`, one entry a line, and so is an object made in an empty one among entries laid
    // out over lines (the "components": {} of a manifest this tool started).
    const bool empty_list = old.kind == '[' && old.elements.empty();
    const bool empty_object_among_lines = old.kind == '{' && old.members.empty() && parent_lines;
    if (old.kind != 'v' && !has_newline(span) && !updated.empty() && !empty_list &&
        !empty_object_among_lines) {
      return one_line(updated);
    }
    return indented(updated, line_indent(text_, old.begin), unit_);
  }

 private:
  std::string_view between(std::size_t from, std::size_t to) const {
    return text_.substr(from, to - from);
  }

  // A new entry laid out after `separator`.
  std::string fresh(const Json& v, std::string_view separator, bool short_entries) const {
    auto indent = indent_after(separator);
    if (!indent || short_entries) return one_line(v);
    return indented(v, *indent, unit_);
  }

  // Members kept in their order, removed ones left out, new ones after them; nothing when the
  // order of the updated object is some other one.
  std::optional<std::string> object(const Json& updated, const Node& old) {
    std::vector<std::string> old_keys;
    for (const auto& m : old.members) {
      if (std::ranges::find(old_keys, m.key) != old_keys.end()) return std::nullopt;
      old_keys.push_back(m.key);
    }
    std::vector<std::string> new_keys;
    for (const auto& [key, v] : updated.items()) new_keys.push_back(key);
    std::vector<std::string> kept;
    for (const std::string& k : old_keys) {
      if (std::ranges::find(new_keys, k) != new_keys.end()) kept.push_back(k);
    }
    if (!std::equal(kept.begin(), kept.end(), new_keys.begin(),
                    new_keys.begin() +
                        static_cast<std::ptrdiff_t>(std::min(kept.size(), new_keys.size())))) {
      return std::nullopt;
    }
    const auto& ms = old.members;
    const std::string_view opening = between(old.begin + 1, ms.front().key_begin);
    const std::string_view closing = between(ms.back().value->end, old.end - 1);
    std::string typical = ms.size() > 1 ? std::string(between(ms[0].value->end, ms[1].key_begin))
                          : has_newline(opening) ? fmt::format(",{}", opening)
                                                 : std::string(", ");
    const bool short_entries = !has_newline(between(old.begin, old.end));

    std::string out = fmt::format("{{{}", opening);
    std::optional<std::size_t> last;  // the old index of the entry written last
    bool first = true;
    for (const std::string& key : new_keys) {
      auto at = std::ranges::find(old_keys, key);
      std::optional<std::size_t> index;
      if (at != old_keys.end()) index = static_cast<std::size_t>(at - old_keys.begin());
      if (!first) {
        if (last && index && *index == *last + 1) {
          out += between(ms[*last].value->end, ms[*index].key_begin);
        } else {
          out += typical;
        }
      }
      first = false;
      if (index) {
        const auto& m = ms[*index];
        out += between(m.key_begin, m.value->begin);
        out += render(updated.at(key), *m.value, !short_entries);
      } else {
        out += Json(key).dump() + ": " + fresh(updated.at(key), typical, short_entries);
      }
      last = index;
    }
    if (new_keys.empty()) return std::string("{}");
    out += closing;
    out += "}";
    return out;
  }

  // Elements matched to equal old ones keep their text; the others are written new.
  std::string array(const Json& updated, const Node& old) {
    const auto& es = old.elements;
    std::vector<Json> before;
    for (const Node* e : es) before.push_back(Json::parse(between(e->begin, e->end)));
    std::vector<bool> used(es.size(), false);
    const std::string_view opening = between(old.begin + 1, es.front()->begin);
    const std::string_view closing = between(es.back()->end, old.end - 1);
    std::string typical = es.size() > 1          ? std::string(between(es[0]->end, es[1]->begin))
                          : has_newline(opening) ? fmt::format(",{}", opening)
                                                 : std::string(", ");
    const bool short_entries = one_line_style(between(es.front()->begin, es.front()->end));
    if (updated.empty()) return "[]";

    std::string out = fmt::format("[{}", opening);
    std::optional<std::size_t> last;
    for (std::size_t i = 0; i < updated.size(); ++i) {
      std::optional<std::size_t> index;
      for (std::size_t j = 0; j < es.size(); ++j) {
        if (!used[j] && before[j] == updated[i]) {
          index = j;
          break;
        }
      }
      if (index) used[*index] = true;
      if (i != 0) {
        if (last && index && *index == *last + 1) {
          out += between(es[*last]->end, es[*index]->begin);
        } else {
          out += typical;
        }
      }
      if (index) {
        out += between(es[*index]->begin, es[*index]->end);
      } else if (i < es.size() && !used[i] && es[i]->kind == '{' && updated[i].is_object()) {
        // An entry changed in place keeps what of it did not change.
        used[i] = true;
        out += render(updated[i], *es[i], !short_entries);
      } else {
        out += fresh(updated[i], i == 0 ? fmt::format(",{}", opening) : typical, short_entries);
      }
      last = index;
    }
    out += closing;
    out += "]";
    return out;
  }

  std::string_view text_;
  std::string unit_;
};

}  // namespace

std::string indent_unit(std::string_view text) {
  std::size_t nl = text.find('\n');
  while (nl != std::string_view::npos) {
    std::size_t i = nl + 1;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i > nl + 1 && i < text.size() && text[i] != '\n' && text[i] != '\r') {
      return std::string(text.substr(nl + 1, i - nl - 1));
    }
    nl = text.find('\n', nl + 1);
  }
  return "  ";
}

std::string rewrite_json(std::string_view original, const Json& updated) {
  const std::string unit = indent_unit(original);
  Scanner scanner(original);
  const Node* root = scanner.document();
  std::string out;
  if (root == nullptr) {
    out = indented(updated, "", unit) + "\n";
  } else {
    Writer writer(original, unit);
    out = std::string(original.substr(0, root->begin)) +
          writer.render(updated, *root, has_newline(original)) +
          std::string(original.substr(root->end));
  }
  // The promise of the contract: what is written reads back as the edited document.
  try {
    if (Json::parse(out) == updated) return out;
  } catch (const Json::exception&) {
  }
  return indented(updated, "", unit) + "\n";
}

}  // namespace kestrun::publish
