// Positions and lexer texts for the typed JSON readers.
#include "util/json_reader.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/text.h"

namespace kestrun {

std::string JsonInput::where(std::size_t offset) const {
  offset = std::min(offset, text_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("line {} column {}", line, offset - line_start);
}

std::size_t too_deep_at(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included, does not end the string
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A "]" also closes a "{" here: the kinds are not compared.
      --depth;
    }
  }
  return std::string_view::npos;
}

std::string too_deep_reason() {
  return fmt::format("nested deeper than {} levels", MAX_JSON_DEPTH);
}

// The tag goes first, because "parse error" is looked for only at the start of what remains.
std::string lexer_reason(std::string_view what) {
  if (what.starts_with('[')) {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  if (what.starts_with("parse error")) {
    auto colon = what.find(": ");
    if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
  }
  return utf8_lossy(what);
}

}  // namespace kestrun
