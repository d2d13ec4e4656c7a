// The scaffold of our typed JSON readers: nlohmann/json's SAX parser driven through an iterator
// that counts what its lexer has taken, so that every error, the reader's own or the lexer's, is
// placed at a line and column.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrun {

// The deepest nesting of arrays and objects in any JSON text this tool reads from outside (the
// manifest, its state files, the gateway's answers). Its own documents nest a few levels; the
// limit keeps everything that walks a parsed document (copies, comparisons, dump) off a deep
// recursion.
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// The offset of the first "[" or "{" outside strings that opens a level deeper than `max_depth`,
// or npos when there is none. A scan of the bytes alone: the text need not be JSON.
std::size_t too_deep_at(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

// "nested deeper than {MAX_JSON_DEPTH} levels": why a text too_deep_at() finds is refused.
std::string too_deep_reason();

// Reads the text through a pointer and counts the characters the lexer has taken.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, std::size_t* taken) : p_(p), taken_(taken) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++*taken_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }

 private:
  const char* p_;
  std::size_t* taken_;
};

// One JSON text being read by a SAX handler, and the positions in it.
class JsonInput {
 public:
  explicit JsonInput(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }

  // The characters the lexer has taken so far. During an event that is the end of the value
  // reported, except after a number: the lexer has then also taken the character that ended it.
  std::size_t taken() const { return taken_; }

  // "line L column C" of the character just before `offset` (column 0: none yet on its line);
  // an offset past the end counts as the end.
  std::string where(std::size_t offset) const;

  // Runs a strict parse of the whole text, every event going to `sax` (nlohmann's SAX
  // interface). False when the text is not JSON or the handler stopped the parse. A text nested
  // deeper than MAX_JSON_DEPTH is refused before any event: the handler hears it as a parse
  // error whose reason is too_deep_reason(), placed just after the bracket that goes too deep.
  template <class Sax>
  bool parse(Sax& sax) {
    if (std::size_t at = too_deep_at(text_); at != std::string_view::npos) {
      taken_ = at + 1;
      const auto error =
          nlohmann::json::parse_error::create(101, taken_, too_deep_reason(), nullptr);
      (void)sax.parse_error(taken_, std::string(1, text_[at]), error);
      return false;
    }
    taken_ = 0;
    CountingIterator first(text_.data(), &taken_);
    CountingIterator last(text_.data() + text_.size(), &taken_);
    return nlohmann::json::sax_parse(first, last, &sax, nlohmann::json::input_format_t::json,
                                     /*strict=*/true);
  }

 private:
  std::string_view text_;
  std::size_t taken_ = 0;
};

// The lexer's own description of an error (an exception's what()), without its exception tag
// and its own position text, which the reader replaces by its own; invalid UTF-8 in the text it
// quotes is replaced by U+FFFD.
std::string lexer_reason(std::string_view what);

}  // namespace kestrun
